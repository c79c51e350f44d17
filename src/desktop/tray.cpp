#include "desktop/tray.h"

#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "desktop/icon.h"
#include "platform/app_paths.h"

namespace tv::desktop {

Tray::Tray(const std::string& title, const std::string& icon_path, std::function<void()> on_show,
           std::function<void()> on_quit)
    : on_show_(std::move(on_show)), on_quit_(std::move(on_quit)) {
    indicator_ = app_indicator_new("Tarrowvane", icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, title.c_str());

    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show = gtk_menu_item_new_with_label("Show");
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
    g_signal_connect(show, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                         static_cast<Tray*>(self)->on_show_();
                     }),
                     this);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                         static_cast<Tray*>(self)->on_quit_();
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // Hosts open the menu on a left click; the middle click stands for the default item.
    app_indicator_set_secondary_activate_target(indicator_, show);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
    if (indicator_) g_object_unref(indicator_);
}

void Tray::stop() {
    if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
}

std::string prepare_tray_icon(const std::string& cache_dir, const std::vector<std::string>& folders) {
    GdkPixbuf* pixbuf = nullptr;
    if (auto found = find_icon(folders)) {
        pixbuf = gdk_pixbuf_new_from_file_at_size(found->c_str(), GENERATED_ICON_SIZE, GENERATED_ICON_SIZE, nullptr);
    }
    std::vector<uint8_t> generated;
    if (!pixbuf) {
        generated = generated_icon_rgba();
        GdkPixbuf* view = gdk_pixbuf_new_from_data(generated.data(), GDK_COLORSPACE_RGB, TRUE, 8, GENERATED_ICON_SIZE,
                                                   GENERATED_ICON_SIZE, GENERATED_ICON_SIZE * 4, nullptr, nullptr);
        pixbuf = gdk_pixbuf_copy(view);
        g_object_unref(view);
    }
    platform::make_private_dirs(cache_dir);
    std::string path = cache_dir + "/tray-icon.png";
    gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved ? path : std::string("image-missing");
}

}  // namespace tv::desktop
