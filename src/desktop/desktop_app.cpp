#include "desktop/desktop_app.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/error_text.h"
#include "common/log.h"
#include "control/page_folder.h"
#include "desktop/autostart.h"
#include "desktop/constants.h"
#include "desktop/desktop_entry.h"
#include "desktop/gtk_util.h"
#include "desktop/icon.h"
#include "desktop/tray.h"
#include "desktop/update_wiring.h"
#include "platform/app_paths.h"
#include "platform/memory.h"
#include "update/version.h"

namespace tv::desktop {
namespace {

constexpr const char* BRIDGE_HANDLER = "tarrowvane";

#ifdef TARROWVANE_SHIPPED
constexpr bool SHIPPED = true;
#else
constexpr bool SHIPPED = false;
#endif

// The error page's Quit: a link the window catches; the page has no bridge and no script.
constexpr const char* QUIT_LINK = "tarrowvane:quit";

// Shown instead of the control page when our own HTTP service is not up. It must offer a way
// out: without a tray it is the only one besides closing the window.
std::string error_page(int port) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tarrowvane</title></head>"
           "<body style=\"font-family:sans-serif;background:#111827;color:#e5e7eb;padding:40px\">"
           "<h1>Tarrowvane could not start its control service</h1>"
           "<p>The local service did not come up on port " + std::to_string(port) +
           ". Another program may be using it.</p>"
           "<p>Quit Tarrowvane, close the other program, then start Tarrowvane again.</p>"
           "<p><a id=\"quit\" href=\"" + std::string(QUIT_LINK) + "\" style=\"display:inline-block;"
           "padding:10px 18px;border-radius:6px;background:#7c3aed;color:#fff;text-decoration:none\">"
           "Quit Tarrowvane</a></p>"
           "</body></html>";
}

// The main thread's pump while the core waits: GTK's pending events, then a short rest.
void pump_gtk(std::chrono::milliseconds wait) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(wait);
}

std::string exe_dir() {
    try {
        std::string exe = own_executable();
        return exe.substr(0, exe.rfind('/'));
    } catch (...) {
        return {};
    }
}

std::string current_dir() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace

// GTK signal handlers, with C linkage-friendly signatures.
struct DesktopAppSignals {
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        return static_cast<DesktopApp*>(self)->on_close() ? FALSE : TRUE;
    }
    static void on_destroy(GtkWidget*, gpointer self) {
        auto* app = static_cast<DesktopApp*>(self);
        app->window_ = nullptr;
        app->view_ = nullptr;
        app->window_exists_ = false;
        gtk_main_quit();
    }
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        if (event == WEBKIT_LOAD_FINISHED) static_cast<DesktopApp*>(self)->bring_to_front();
    }
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
        auto* app = static_cast<DesktopApp*>(self);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        std::string uri = request ? webkit_uri_request_get_uri(request) : "";
        if (uri == "about:blank" && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (uri == QUIT_LINK) {
            // Only the error page links there, and it runs no script: a click is the user's.
            webkit_policy_decision_ignore(decision);
            // The quit destroys this view: not from inside its own signal.
            if (link && !app->own_page_) post_to_main([self = app->shared_from_this()] { self->exit_app(); });
            return TRUE;
        }
        NavigationKind kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::new_window
                              : link                                               ? NavigationKind::link
                                                                                   : NavigationKind::load;
        const char* current = webkit_web_view_get_uri(view);
        switch (decide_navigation(uri, app->core_.origin(), kind, current ? current : "")) {
            case NavigationDecision::allow:
                return FALSE;
            case NavigationDecision::open_in_browser:
                // Only what the user clicked goes to the browser; frames loading on their own do not.
                if (webkit_navigation_action_is_user_gesture(action)) open_in_browser(uri);
                webkit_policy_decision_ignore(decision);
                return TRUE;
            case NavigationDecision::refuse:
                webkit_policy_decision_ignore(decision);
                return TRUE;
        }
        return FALSE;
    }
    static gboolean on_bridge(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self) {
        static_cast<DesktopApp*>(self)->on_bridge_message(value, reply);
        return TRUE;
    }
};

DesktopApp::DesktopApp(ServiceConfig config, bool start_minimized, ServiceFactory services)
    : core_(std::move(config), std::move(services)),
      startup_(desktop_config_, [] { return autostart_entry_path(); }, [] { return own_executable(); }),
      start_minimized_(start_minimized) {
    startup_.load();
    handlers_.get_startup_enabled = [this] { return startup_.entry_exists_for_page(); };
    handlers_.set_startup_enabled = [this](bool on) { startup_.set_startup_enabled(on); };
    handlers_.install_update = [this] { return updates_ && updates_->install(); };
    handlers_.dismiss_update = [this] {
        if (updates_) updates_->dismiss();
    };
    handlers_.request_quit = [this] { exit_app(); };
}

DesktopApp::~DesktopApp() = default;

int DesktopApp::run() {
    auto self = shared_from_this();
    // Ctrl+C or a polite kill quits as the tray's "Quit" does: the media path stops first.
    // (Delivered once the window loop runs; a quit before that is handled when it starts.)
    auto on_signal = +[](gpointer data) -> gboolean {
        static_cast<DesktopApp*>(data)->exit_app();
        return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGINT, on_signal, this);
    g_unix_signal_add(SIGTERM, on_signal, this);
    // The update threads may outlive the window: they reach the application only while it exists.
    std::weak_ptr<DesktopApp> weak = self;
    updates_ = std::make_shared<UpdateFlow>(updater_ops(), weak_update_hooks(weak), desktop_config_);

    // The signals above quit through the window loop; the services take none of their own.
    core_.start_services(nullptr);
    // Another program answering on our port must not get the window and its bridge.
    const bool own_page = core_.wait_for_own_page(READY_TIMEOUT_S, pump_gtk);

    // The flow reaches the application through its weak hooks only.
    std::thread([flow = updates_] { flow->check_at_startup(); }).detach();
    init_tray();
    create_window(own_page);
    // A minimised start shows no page, where the ingest port's failure is told: say it here.
    if (own_page && start_minimized_ && !core_.quitting()) {
        if (auto problem = core_.wait_for_ingest_problem(READY_TIMEOUT_S, pump_gtk)) show_ingest_problem(*problem);
    }
    if (!core_.quitting()) gtk_main();

    // The service thread ends once the media path has stopped; wait for it, but not for ever.
    return core_.finish(self, pump_gtk);
}

void DesktopApp::init_tray() {
    tray_available_ = status_notifier_host_available();
    if (!tray_available_) {
        log::get(LOGGER)->warn("Tray icon is not available (no StatusNotifier host); the tray icon is disabled");
        return;
    }
    try {
        std::string icon = prepare_tray_icon(platform::cache_dir(),
                                             icon_folders(SHIPPED, exe_dir(), current_dir(), control::get_static_dir()));
        tray_ = std::make_unique<Tray>(app_title(update::APP_VERSION), icon, [this] { on_show_window(); },
                                       [this] { exit_app(); });
    } catch (const std::exception& e) {
        tray_available_ = false;
        log::get(LOGGER)->warn("Tray icon could not be created: {}", e.what());
    }
}

void DesktopApp::create_window(bool own_page) {
    own_page_ = own_page;
    // The web view's helper processes are started from here on.
    mark_descriptors_close_on_exec();
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, BRIDGE_HANDLER, nullptr);
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + BRIDGE_HANDLER).c_str(),
                     G_CALLBACK(DesktopAppSignals::on_bridge), this);
    if (own_page) {
        // Match patterns carry no port; the script and the handler check the port themselves.
        std::string allow = "http://127.0.0.1/*";
        const char* allow_list[] = {allow.c_str(), nullptr};
        WebKitUserScript* script =
            webkit_user_script_new(bridge_page_script(BRIDGE_HANDLER, core_.origin(), tray_available_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
    }
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
    g_object_unref(ucm);
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), !log::is_silent());
    g_signal_connect(view_, "decide-policy", G_CALLBACK(DesktopAppSignals::on_decide_policy), this);
    if (!start_minimized_) g_signal_connect(view_, "load-changed", G_CALLBACK(DesktopAppSignals::on_load_changed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), app_title(update::APP_VERSION).c_str());
    // GTK sizes the content area; the page is laid out for the client size.
    gtk_window_set_default_size(GTK_WINDOW(window_), DEFAULT_CLIENT_WIDTH, DEFAULT_CLIENT_HEIGHT);
    GdkGeometry hints{};
    hints.min_width = MIN_WIDTH;
    hints.min_height = MIN_HEIGHT;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(DesktopAppSignals::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(DesktopAppSignals::on_destroy), this);
    window_exists_ = true;

    if (start_minimized_ && !tray_available_) {
        // No tray to bring a hidden window back: start minimised instead.
        gtk_window_iconify(GTK_WINDOW(window_));
        gtk_widget_show(window_);
    }
    if (own_page) {
        webkit_web_view_load_uri(view_, (core_.origin() + "/").c_str());
    } else {
        webkit_web_view_load_html(view_, error_page(core_.config().web_port).c_str(), "about:blank");
    }
}

void DesktopApp::show_ingest_problem(const std::string& problem) {
    // Not modal: the program goes on serving its page, and the dialog goes when answered.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_OK, "%s", "Encoders cannot publish to Tarrowvane");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", problem.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Tarrowvane");
    g_signal_connect_swapped(dialog, "response", G_CALLBACK(gtk_widget_destroy), dialog);
    gtk_widget_show(dialog);
}

void DesktopApp::bring_to_front() {
    if (!window_) return;
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
}

void DesktopApp::on_show_window() {
    run_on_main([self = shared_from_this()] {
        if (!self->window_) return;
        gtk_widget_show(self->window_);
        gtk_window_deiconify(GTK_WINDOW(self->window_));
    });
}

bool DesktopApp::on_close() {
    // Without a tray and without a working control page, nothing would be left to quit with.
    if (!core_.quitting() && !tray_available_ && (!own_page_ || core_.services_ended())) {
        exit_app();  // destroys the window at once (main thread): nothing left to close
        return false;
    }
    if (core_.quitting()) return true;
    if (window_) {
        if (tray_available_) {
            gtk_widget_hide(window_);
        } else {
            gtk_window_iconify(GTK_WINDOW(window_));
        }
    }
    // Hand unused heap back to the system; a hidden window needs little of it.
    platform::release_free_memory();
    return false;
}

void DesktopApp::exit_app() {
    // The media path stops on the service loop, then the loop ends (run_server's own clean-up).
    core_.request_quit();
    run_on_main([self = shared_from_this()] {
        if (self->tray_) self->tray_->stop();
        if (self->window_) {
            gtk_widget_destroy(self->window_);  // ends the window loop
        } else if (gtk_main_level() > 0) {
            gtk_main_quit();
        }
    });
}

void DesktopApp::on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (!uri || !is_same_origin(uri, core_.origin())) {
        webkit_script_message_reply_return_error_message(reply, "not available on this page");
        return;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    auto finish = [context, reply](bool ok, std::string payload) {
        run_on_main([context, reply, ok, payload] {
            if (ok) {
                JSCValue* result = jsc_value_new_from_json(context, payload.c_str());
                webkit_script_message_reply_return_value(reply, result);
                g_object_unref(result);
            } else {
                webkit_script_message_reply_return_error_message(reply, payload.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };
    try {
        // Each call on a thread of its own: a slow one never holds up the window.
        std::thread([self = shared_from_this(), message, finish] {
            try {
                auto result = dispatch_bridge_call(self->handlers_, parse_bridge_message(message));
                finish(true, py_dumps(result));
            } catch (const std::exception& e) {
                finish(false, e.what());
            } catch (...) {
                finish(false, "bridge call failed");
            }
        }).detach();
    } catch (const std::exception& e) {
        finish(false, e.what());
    }
}

void DesktopApp::show_update_error(const char* script) {
    if (!window_exists_) return;
    std::string text = script;
    run_on_main([self = shared_from_this(), text] {
        if (self->view_) {
            webkit_web_view_evaluate_javascript(self->view_, text.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        }
    });
}

bool DesktopApp::has_services() { return core_.has_services(); }

bool DesktopApp::announce(std::shared_ptr<const PendingUpdate> update) { return core_.announce(std::move(update)); }

}  // namespace tv::desktop
