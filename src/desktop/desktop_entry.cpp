/*
 * Runs the GTK desktop application, or tells the user that a copy is already running; each path
 * initialises GTK first and reports a missing display through its return value.
 */
#include "desktop/desktop_entry.h"

#include <gtk/gtk.h>

#include <string>

#include "desktop/bridge.h"
#include "desktop/desktop_app.h"
#include "desktop/gtk_util.h"

namespace tv::desktop {

int run_desktop(const ServiceConfig& config, bool start_minimized, ServiceFactory services) {
    if (!gtk_init_check(nullptr, nullptr)) return NO_DISPLAY;
    // Shared ownership, since DesktopCore::finish may have to keep the app alive while its service
    // thread still runs.
    auto app = std::make_shared<DesktopApp>(config, start_minimized, std::move(services));
    return app->run();
}

bool show_already_running_dialog(std::optional<int> web_port) {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    // The tray is named only where there is one to look in, the page only when its port is known.
    const bool tray = status_notifier_host_available();
    // With neither a port nor a tray, this sentence is the whole message.
    std::string text = "Tarrowvane is already running.";
    if (web_port) {
        const std::string page = service_origin(*web_port) + "/";
        text += tray ? "\n\nCheck your system tray, or open " + page + " in your browser."
                     : "\n\nOpen " + page + " in your browser to use it.";
    } else if (tray) {
        text += "\n\nCheck your system tray.";
    }
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Tarrowvane");
    gtk_dialog_run(GTK_DIALOG(dialog));
    // No main loop follows, so the pending events are handled here; otherwise the closed dialog
    // could stay on screen.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

}  // namespace tv::desktop
