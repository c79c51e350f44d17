// The Windows desktop application: the services on a thread of their own, the tray icon with its
// menu (the page bridge's methods live there: the control page opens in the user's browser, which
// has no bridge), start with Windows, the update offer and its installation, and the quit sequence.
// The main thread runs the tray window's message loop; other threads reach it through post_to_main.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/desktop_config.h"
#include "desktop/desktop_core.h"
#include "desktop/start_with_session.h"
#include "desktop/update_flow.h"

namespace tv::desktop {

class TrayWindow;

// Opens an http address in the user's default browser; false when the shell refuses.
bool open_in_browser(const std::string& url);

// What the user is told when the control service did not come up on `port`: the reason that
// `failure` (the services' own, or none) gives when it names one (a port Windows reserves),
// else that another program may be using the port.
std::string control_service_failure_text(int port, std::exception_ptr failure);

// What the user is told when the ingest port could not be opened (`problem`: why).
std::string ingest_failure_text(const std::string& problem);

// What the user is told when start-up ended without an icon in the notification area: the page
// opened in the browser instead (also on a minimised start: it is the only way left to the
// program), and how to reach it again.
std::string no_icon_text(bool start_minimized);

class DesktopApp : public std::enable_shared_from_this<DesktopApp> {
public:
    // Reads the configuration and removes a startup shortcut it does not ask for. Throws
    // settings::SettingsFolderError when the configuration folder cannot be created.
    DesktopApp(ServiceConfig config, bool start_minimized, ServiceFactory services);
    ~DesktopApp();
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    // Main thread: runs until the user quits; 0, or SERVICES_STILL_RUNNING.
    int run();

    // The quit sequence; any thread.
    void exit_app();

private:
    void init_tray();
    void on_show_window();
    void check_updates_background();
    template <class App>
    friend UpdateHooks weak_update_hooks(std::weak_ptr<App> weak);
    void show_update_error(const char* script);
    bool announce(std::shared_ptr<const PendingUpdate> update);
    bool has_services();
    bool post_to_main(std::function<void()> fn);
    // The main thread's pump while the core waits: handles its messages for up to `wait`.
    void pump(std::chrono::milliseconds wait);

    DesktopCore core_;
    DesktopConfig desktop_config_;
    StartWithSession startup_;
    std::shared_ptr<UpdateFlow> updates_;
    const bool start_minimized_;

    // Main thread only. Other threads post through tray_ under tray_mutex_, which the main thread
    // takes only to set or take tray_ (never around a call that may deliver messages).
    bool own_page_ = false;  // our own service answers on the page's address
    bool page_known_ = false;  // own_page_ is decided (the readiness wait has ended)
    bool show_asked_ = false;  // "Show" came during the readiness wait
    std::mutex tray_mutex_;
    std::unique_ptr<TrayWindow> tray_;
    unsigned long main_thread_ = 0;
};

}  // namespace tv::desktop
