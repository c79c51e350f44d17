// What the program's entry calls when it was built with the desktop shell.
#pragma once

#include <optional>

#include "desktop/service_host.h"

namespace tv::desktop {

// run_desktop's answer when no display can be opened: the caller runs the services headless.
inline constexpr int NO_DISPLAY = -1;
// run_desktop's answer when the services did not stop in time after a quit: their thread still
// runs, so the caller ends the process at once instead of tearing down what that thread uses.
inline constexpr int SERVICES_STILL_RUNNING = -2;

// Runs the desktop application (the services `services` builds on their own thread, window,
// tray, page bridge, update offer) on the calling (main) thread until the user quits; 0 then, or
// SERVICES_STILL_RUNNING. NO_DISPLAY when there is no display to open a window on (Linux;
// Windows runs the tray without a window). A configuration folder that cannot be created is thrown.
int run_desktop(const ServiceConfig& config, bool start_minimized, ServiceFactory services);

// The refused start's message box ("Tarrowvane is already running. ..."), waiting for OK: it
// names the tray where there is one, and the running instance's page (on `web_port`, when it is
// known); on Windows that page then opens in the browser. False when no display can be opened
// (the caller then uses its console form).
bool show_already_running_dialog(std::optional<int> web_port);

}  // namespace tv::desktop
