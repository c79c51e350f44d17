// What the program's entry calls when it was built with the desktop shell.
#pragma once

#include "routing/stream_controller.h"

namespace tv::desktop {

// run_desktop's answer when no display can be opened: the caller runs the services headless.
inline constexpr int NO_DISPLAY = -1;

// Runs the desktop application (services on their own thread, window, tray, page bridge, update
// offer) on the calling (main) thread until the user quits; 0 then. NO_DISPLAY when there is no
// display to open a window on. A configuration folder that cannot be created is thrown.
int run_desktop(const ServiceConfig& config, bool start_minimized);

// The refused start's message box ("Tarrowvane is already running. ..."), waiting for OK.
// False when no display can be opened (the caller then uses its console form).
bool show_already_running_dialog();

}  // namespace tv::desktop
