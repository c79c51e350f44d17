#include "desktop/desktop_app_windows.h"

#include <chrono>
#include <cmath>

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "app/entry.h"
#include "common/error_text.h"
#include "common/log.h"
#include "control/page_folder.h"
#include "desktop/autostart.h"
#include "desktop/bridge.h"
#include "desktop/constants.h"
#include "desktop/desktop_entry.h"
#include "desktop/icon.h"
#include "desktop/memory_trim.h"
#include "desktop/own_listener.h"
#include "desktop/ready_probe.h"
#include "desktop/tray_windows.h"
#include "desktop/update_wiring.h"
#include "platform/file_paths.h"
#include "platform/stop_requests.h"
#include "platform/utf16_windows.h"
#include "update/version.h"

namespace tv::desktop {
namespace {

#ifdef TARROWVANE_SHIPPED
constexpr bool SHIPPED = true;
#else
constexpr bool SHIPPED = false;
#endif

std::string parent_folder(const std::string& path) {
    auto pos = path.rfind('/');
    return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

std::string exe_dir() {
    try {
        return parent_folder(platform::executable_path());
    } catch (...) {
        return {};
    }
}

std::string current_dir() {
    wchar_t buf[MAX_PATH];
    DWORD n = ::GetCurrentDirectoryW(MAX_PATH, buf);
    return n > 0 && n < MAX_PATH ? platform::win::generic_path(std::wstring_view(buf, n)) : std::string();
}

}  // namespace

bool open_in_browser(const std::string& url) {
    // The shell may hand the address to a COM server; it wants COM on the calling thread.
    HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", platform::win::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (SUCCEEDED(com)) ::CoUninitialize();
    return result > 32;
}

DesktopApp::DesktopApp(ServiceConfig config, bool start_minimized)
    : config_(std::move(config)),
      origin_(service_origin(config_.web_port)),
      startup_(desktop_config_, [] { return autostart_entry_path(); }, [] { return own_executable(); }),
      start_minimized_(start_minimized) {
    startup_.load();
}

DesktopApp::~DesktopApp() {
    if (server_thread_.joinable()) server_thread_.join();
}

int DesktopApp::run() {
    auto self = shared_from_this();
    main_thread_ = ::GetCurrentThreadId();
    // The thread's message queue exists from here on, so a quit posted early is not lost.
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);

    TrayActions actions;
    actions.show = [this] { on_show_window(); };
    actions.quit = [this] { exit_app(); };
    actions.toggle_start_with_windows = [this] {
        try {
            startup_.set_startup_enabled(!startup_.entry_exists_for_page());
        } catch (const std::exception& e) {
            log::get(LOGGER)->error("Start with Windows could not be stored: {}", error_text(e));
            if (tray_) tray_->notify("Tarrowvane", "Start with Windows could not be stored: " + error_text(e), true);
        }
    };
    actions.install_update = [this] {
        if (updates_) updates_->install();
    };
    actions.end_session = [this] {
        // Logoff or shutdown: quit in order, and keep the system waiting until the services
        // have stopped (it allows a few seconds before it ends the process anyway).
        exit_app();
        services_done_.wait_for(std::chrono::duration<double>(QUIT_WAIT_S));
    };
    actions.menu_state = [this] {
        TrayMenuState state;
        state.start_with_windows = startup_.entry_exists_for_page();
        if (updates_) {
            if (auto offer = updates_->offer()) state.update_version = offer->version;
        }
        return state;
    };
    try {
        auto tray = std::make_unique<TrayWindow>(std::move(actions));
        std::lock_guard lock(tray_mutex_);
        tray_ = std::move(tray);
    } catch (const std::exception& e) {
        log::get(LOGGER)->warn("Tray window could not be created: {}", error_text(e));
    }

    // The update threads may outlive the application: they reach it only while it exists.
    std::weak_ptr<DesktopApp> weak = self;
    updates_ = std::make_shared<UpdateFlow>(updater_ops(), weak_update_hooks(weak), desktop_config_);

    server_thread_ = std::thread([self] { self->run_server_async(); });

    bool ready = wait_for_server_ready(READY_TIMEOUT_S);
    // Another program answering on our port must not be shown as our page: ours listens there,
    // and its thread has not ended (a port taken by another program ends it at once).
    own_page_ = ready && process_listens_on(config_.web_port) &&
                services_done_.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready;
    if (ready && !own_page_) {
        log::get(LOGGER)->error("Port {} answers, but not from this program's service", config_.web_port);
    }

    std::thread([weak] {
        if (auto app = weak.lock()) app->check_updates_background();
    }).detach();
    init_tray();
    const bool icon_shown = tray_ && tray_->icon_shown();
    if (!own_page_ && tray_) {
        tray_->notify("Tarrowvane", "Tarrowvane could not start its control service on port " +
                                        std::to_string(config_.web_port) + ". Another program may be using it.",
                      true);
    }
    // Without an icon the page is the only thing left to reach the program by.
    if (own_page_ && (!start_minimized_ || !icon_shown) && !quitting_) on_show_window();
    // From here the program lives in the tray: its pages come back as they are used.
    trim_webview_memory();

    while (!quitting_) {
        BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) break;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    // The icon leaves the notification area. The shell's calls may deliver messages sent to the
    // window meanwhile, whose handlers post through the lock: it is not held while they run.
    std::unique_ptr<TrayWindow> tray;
    {
        std::lock_guard lock(tray_mutex_);
        tray = std::move(tray_);
    }
    tray.reset();

    // The service thread ends once the controller has stopped; wait for it, but not for ever.
    if (services_done_.wait_for(std::chrono::duration<double>(QUIT_WAIT_S)) == std::future_status::ready) {
        server_thread_.join();
    } else {
        log::get(LOGGER)->warn("Services did not stop within {} seconds", static_cast<int>(QUIT_WAIT_S));
        server_thread_.detach();
        // The thread still uses this object: keep it for the rest of the process.
        new std::shared_ptr<DesktopApp>(self);
        return SERVICES_STILL_RUNNING;
    }
    return 0;
}

void DesktopApp::run_server_async() {
    struct Done {
        DesktopApp& app;
        ~Done() { app.server_done_.set_value(); }
    } done{*this};
    try {
        auto loop = std::make_shared<boost::asio::io_context>();
        auto services = std::make_shared<app::Services>(config_);
        {
            std::lock_guard lock(services_mutex_);
            services_ = services;
        }
        // A quit that came before the services existed finds nothing to cancel: end here.
        if (quitting_) return;
        // Ctrl+C and the console's close quit as the tray's "Quit" does.
        platform::StopRequests stop_requests(*loop, [this] { exit_app(); });
        try {
            services->run(*loop);
        } catch (const std::exception& e) {
            if (!quitting_) log::get(LOGGER)->error("Server error: {}", error_text(e));
        }
    } catch (const std::exception& e) {
        // The loop or the controller could not be built.
        if (!quitting_) log::get(LOGGER)->error("Server error: {}", error_text(e));
    } catch (...) {
        if (!quitting_) log::get(LOGGER)->error("Server error: unknown error");
    }
}

bool DesktopApp::wait_for_server_ready(double timeout) {
    auto start = std::chrono::steady_clock::now();
    while (!quitting_ &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < timeout) {
        if (probe_status(config_.web_port, READY_PROBE_TIMEOUT_S) == 200) return true;
        std::this_thread::sleep_for(std::chrono::duration<double>(READY_POLL_INTERVAL_S));
    }
    if (quitting_) return false;
    if (timeout == std::floor(timeout)) {
        log::get(LOGGER)->warn("Server did not become ready within {} seconds", static_cast<long long>(timeout));
    } else {
        log::get(LOGGER)->warn("Server did not become ready within {} seconds", timeout);
    }
    return false;
}

void DesktopApp::init_tray() {
    if (!tray_) return;
    HICON icon = load_tray_icon(icon_folders(SHIPPED, exe_dir(), current_dir(), control::get_static_dir()));
    if (!tray_->add_icon(app_title(update::APP_VERSION), icon)) {
        log::get(LOGGER)->warn("Tray icon is not available; the tray icon is disabled");
    }
}

void DesktopApp::on_show_window() {
    if (!own_page_) {
        if (tray_) {
            tray_->notify("Tarrowvane", "The control page is not available: the control service did not start.",
                          true);
        }
        return;
    }
    if (!open_in_browser(origin_ + "/")) {
        log::get(LOGGER)->warn("Could not open {} in the browser", origin_ + "/");
    }
}

void DesktopApp::check_updates_background() {
    updates_->check_at_startup();
    auto offer = updates_->offer();
    if (!offer) return;
    // Announced once; the menu keeps offering it.
    std::string version = offer->version;
    post_to_main([weak = weak_from_this(), version] {
        auto app = weak.lock();
        if (!app || !app->tray_) return;
        app->tray_->notify("Tarrowvane update available",
                           "Tarrowvane " + version + " is available. Choose \"" + menu_install_update(version) +
                               "\" in the tray menu to install it.");
    });
}

void DesktopApp::show_update_error(const char* script) {
    std::string message = update_error_message(script);
    post_to_main([weak = weak_from_this(), message] {
        auto app = weak.lock();
        if (app && app->tray_) app->tray_->notify("Tarrowvane update", message, true);
    });
}

bool DesktopApp::has_services() {
    std::lock_guard lock(services_mutex_);
    return services_ != nullptr;
}

bool DesktopApp::announce(std::shared_ptr<const PendingUpdate> update) {
    std::shared_ptr<app::Services> services;
    {
        std::lock_guard lock(services_mutex_);
        services = services_;
    }
    if (!services) return false;
    services->controller().set_pending_update(std::move(update));
    return true;
}

bool DesktopApp::post_to_main(std::function<void()> fn) {
    std::lock_guard lock(tray_mutex_);
    return tray_ && tray_->post(std::move(fn));
}

void DesktopApp::exit_app() {
    quitting_ = true;
    // The message loop ends; the icon goes with the tray window once it has.
    if (!post_to_main([] { ::PostQuitMessage(0); })) ::PostThreadMessageW(main_thread_, WM_QUIT, 0, 0);
    // The controller stops on the service loop, then the loop ends (run_server's own clean-up).
    std::shared_ptr<app::Services> services;
    {
        std::lock_guard lock(services_mutex_);
        services = services_;
    }
    if (services) services->cancel();
}

}  // namespace tv::desktop
