// The tray icon: "Show" and "Quit", through a StatusNotifier host (AppIndicator).
#pragma once

#include <functional>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;

namespace tv::desktop {

class Tray {
public:
    // Main thread. `icon_path` is an image file the host can show.
    Tray(const std::string& title, const std::string& icon_path, std::function<void()> on_show,
         std::function<void()> on_quit);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Main thread: takes the icon out of the tray.
    void stop();

private:
    AppIndicator* indicator_ = nullptr;
    std::function<void()> on_show_;
    std::function<void()> on_quit_;
};

// The icon as a PNG file the host can read: the favicon found by the search, converted, or the
// generated violet square; written under `cache_dir`. Main thread.
std::string prepare_tray_icon(const std::string& cache_dir, const std::vector<std::string>& folders);

}  // namespace tv::desktop
