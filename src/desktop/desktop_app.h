// The desktop application: the services on a thread of their own, the control page in a
// WebKitGTK window with the page bridge, the tray icon, the update offer, and the quit sequence.
// Every GTK and WebKit call runs on the main thread; other threads reach it through run_on_main.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "desktop/bridge.h"
#include "desktop/desktop_config.h"
#include "desktop/desktop_core.h"
#include "desktop/start_with_session.h"
#include "desktop/update_flow.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace tv::desktop {

class Tray;

class DesktopApp : public std::enable_shared_from_this<DesktopApp> {
public:
    // Reads the configuration and removes an autostart entry it does not ask for. Throws
    // settings::SettingsFolderError when the configuration folder cannot be created.
    DesktopApp(ServiceConfig config, bool start_minimized, ServiceFactory services);
    ~DesktopApp();
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    // Main thread, GTK initialised: runs until the user quits; 0, or SERVICES_STILL_RUNNING.
    int run();

    // The quit sequence; any thread but the service thread.
    void exit_app();

private:
    friend struct DesktopAppSignals;

    void init_tray();
    void create_window(bool own_page);
    void show_ingest_problem(const std::string& problem);
    void on_show_window();
    bool on_close();
    void bring_to_front();
    void on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply);
    template <class App>
    friend UpdateHooks weak_update_hooks(std::weak_ptr<App> weak);
    void show_update_error(const char* script);
    bool announce(std::shared_ptr<const PendingUpdate> update);
    bool has_services();

    DesktopCore core_;
    DesktopConfig desktop_config_;
    StartWithSession startup_;
    std::shared_ptr<UpdateFlow> updates_;
    BridgeHandlers handlers_;
    const bool start_minimized_;
    bool tray_available_ = false;

    // Main thread only.
    bool own_page_ = false;  // the window shows the control page, not the error page
    std::unique_ptr<Tray> tray_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;

    std::atomic<bool> window_exists_{false};
};

}  // namespace tv::desktop
