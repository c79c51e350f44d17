#include "desktop/desktop_entry.h"

#include "desktop/bridge.h"
#include "desktop/desktop_app_windows.h"
#include "platform/notice.h"

namespace tv::desktop {

int run_desktop(const ServiceConfig& config, bool start_minimized, ServiceFactory services) {
    auto app = std::make_shared<DesktopApp>(config, start_minimized, std::move(services));
    return app->run();
}

bool show_already_running_dialog(std::optional<int> web_port) {
    platform::show_information_box("Tarrowvane", "Tarrowvane is already running.\n\nCheck your system tray.");
    // The running instance's page comes forward in the browser, where the user finds it. Its
    // address is built from the port number alone.
    if (!web_port) return true;
    try {
        open_in_browser(service_origin(*web_port) + "/");
    } catch (...) {
    }
    return true;
}

}  // namespace tv::desktop
