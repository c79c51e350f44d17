#include "desktop/desktop_app_windows.h"

#include <chrono>
#include <thread>

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "common/error_text.h"
#include "common/log.h"
#include "control/http_server.h"
#include "control/page_folder.h"
#include "desktop/autostart.h"
#include "desktop/bridge.h"
#include "desktop/constants.h"
#include "desktop/desktop_entry.h"
#include "desktop/icon.h"
#include "desktop/memory_trim.h"
#include "desktop/tray_windows.h"
#include "desktop/update_wiring.h"
#include "platform/file_paths.h"
#include "platform/listen_address.h"
#include "platform/notice.h"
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

std::string control_service_failure_text(int port, std::exception_ptr failure) {
    std::string reason;
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const WebPortError& e) {
        reason = platform::bind_refusal_reason(e.system_code());
    } catch (...) {
    }
    return "Tarrowvane could not start its control service on port " + std::to_string(port) + ". " +
           (reason.empty() ? "Another program may be using it." : reason);
}

std::string ingest_failure_text(const std::string& problem) {
    return "Encoders cannot publish to Tarrowvane: " + problem;
}

std::string no_icon_text(bool start_minimized) {
    return std::string(start_minimized ? "Tarrowvane started minimised, but" : "Tarrowvane is running, but") +
           " Windows did not show its icon in the notification area, so its page has opened in your browser. "
           "Start Tarrowvane again to open the page later.";
}

DesktopApp::DesktopApp(ServiceConfig config, bool start_minimized, ServiceFactory services)
    : core_(std::move(config), std::move(services)),
      startup_(desktop_config_, [] { return autostart_entry_path(); }, [] { return own_executable(); }),
      start_minimized_(start_minimized) {
    startup_.load();
}

DesktopApp::~DesktopApp() = default;

void DesktopApp::pump(std::chrono::milliseconds wait) {
    // Messages keep being handled while the core waits: the system and other programs (a sign-out,
    // an installer closing us) are not held up by a window that does not answer.
    ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(wait.count()), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // Only the quit sequence posts a quit; the loop it was meant for sees `quitting` instead.
        if (msg.message == WM_QUIT) continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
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
        const bool wanted = !startup_.entry_exists_for_page();
        std::optional<std::string> failure;
        try {
            failure = startup_.set_startup_enabled(wanted);
        } catch (const std::exception& e) {
            log::get(LOGGER)->error("Start with Windows could not be stored: {}", error_text(e));
            failure = error_text(e);
        }
        // The menu shows the shortcut's real state when it next opens; the user learns why now.
        if (failure) {
            const std::string text = std::string(wanted ? "Start with Windows could not be turned on: "
                                                        : "Start with Windows could not be turned off: ") +
                                     *failure;
            if (!tray_ || !tray_->notify("Tarrowvane", text, true)) platform::show_error_box("Tarrowvane", text);
        }
    };
    actions.install_update = [this] {
        if (updates_) updates_->install();
    };
    actions.end_session = [this] {
        // Logoff or shutdown: quit in order, and answer once the services have stopped (the
        // system may end the process as soon as we answer), handling messages meanwhile.
        exit_app();
        core_.wait_services_ended(QUIT_WAIT_S, [this](std::chrono::milliseconds wait) { pump(wait); });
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
    // An update replaces this copy, where it is, and starts it again as it was started.
    updates_ = std::make_shared<UpdateFlow>(updater_ops({}, update::DEFAULT_MANIFEST_URL, {exe_dir(), start_minimized_}),
                                            weak_update_hooks(weak), desktop_config_);

    // Ctrl+C and the console's close quit as the tray's "Quit" does.
    core_.start_services([this] { exit_app(); });
    const Pump pump = [this](std::chrono::milliseconds wait) { this->pump(wait); };
    own_page_ = core_.wait_for_own_page(READY_TIMEOUT_S, pump);
    page_known_ = true;

    std::thread([weak] {
        if (auto app = weak.lock()) app->check_updates_background();
    }).detach();
    init_tray();
    const bool icon_shown = tray_ && tray_->icon_shown();
    if (!own_page_ && !core_.quitting()) {
        const std::string text = control_service_failure_text(core_.config().web_port, core_.services_failure());
        // The shipped program logs nothing and has no console: the box is where the user reads
        // it. The tray stays, so the user can quit (or keep the relay off the page).
        if (SHIPPED) {
            platform::show_error_box("Tarrowvane", text);
        } else if (tray_) {
            tray_->notify("Tarrowvane", text, true);
        }
    }
    if (own_page_ && !core_.quitting()) {
        // The page says so too, but a minimised start shows no page: encoders would find nothing.
        if (auto problem = core_.wait_for_ingest_problem(READY_TIMEOUT_S, pump)) {
            const std::string text = ingest_failure_text(*problem);
            if (!(icon_shown && tray_->notify("Tarrowvane", text, true)) && SHIPPED)
                platform::show_error_box("Tarrowvane", text);
        }
    }
    // Without an icon the page is the only thing left to reach the program by, so it opens even
    // on a minimised start, and the user is told why. A "Show" that came during the wait is
    // answered now, once.
    const bool open_page = (own_page_ && (!start_minimized_ || !icon_shown)) || show_asked_;
    if (open_page && !core_.quitting()) on_show_window();
    if (own_page_ && !icon_shown && !core_.quitting()) {
        const std::string text = no_icon_text(start_minimized_);
        log::get(LOGGER)->warn("{}", text);
        if (SHIPPED) platform::show_information_box("Tarrowvane", text);
    }
    // From here the program lives in the tray: its pages come back as they are used.
    trim_webview_memory();

    while (!core_.quitting()) {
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

    // The service thread ends once the media path has stopped; wait for it, but not for ever.
    return core_.finish(self, pump);
}

void DesktopApp::init_tray() {
    if (!tray_) return;
    HICON icon = load_tray_icon(icon_folders(SHIPPED, exe_dir(), current_dir(), control::get_static_dir()));
    // Messages keep being handled between the tries; a quit ends them.
    auto wait = [this](std::chrono::milliseconds delay) {
        const auto until = std::chrono::steady_clock::now() + delay;
        for (auto now = std::chrono::steady_clock::now(); now < until && !core_.quitting();
             now = std::chrono::steady_clock::now())
            pump(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
        return !core_.quitting();
    };
    if (!tray_->add_icon(app_title(update::APP_VERSION), icon, {}, wait)) {
        log::get(LOGGER)->warn("Tray icon is not available; the tray icon is disabled");
    }
}

void DesktopApp::on_show_window() {
    if (!page_known_) {
        show_asked_ = true;
        return;
    }
    if (!own_page_) {
        if (tray_) {
            tray_->notify("Tarrowvane", "The control page is not available: the control service did not start.",
                          true);
        }
        return;
    }
    if (!open_in_browser(core_.origin() + "/")) {
        log::get(LOGGER)->warn("Could not open {} in the browser", core_.origin() + "/");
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

bool DesktopApp::has_services() { return core_.has_services(); }

bool DesktopApp::announce(std::shared_ptr<const PendingUpdate> update) { return core_.announce(std::move(update)); }

bool DesktopApp::post_to_main(std::function<void()> fn) {
    std::lock_guard lock(tray_mutex_);
    return tray_ && tray_->post(std::move(fn));
}

void DesktopApp::exit_app() {
    // The media path stops on the service loop, then the loop ends (run_server's own clean-up).
    core_.request_quit();
    // The message loop ends; the icon goes with the tray window once it has.
    if (!post_to_main([] { ::PostQuitMessage(0); })) ::PostThreadMessageW(main_thread_, WM_QUIT, 0, 0);
}

}  // namespace tv::desktop
