#include "control/page_folder.h"

#include <filesystem>
#include <system_error>

namespace tv::control {

namespace fs = std::filesystem;

namespace {

bool holds_index(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(folder / "index.html", ec);
}

fs::path executable_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

}  // namespace

std::string get_static_dir() {
#ifdef TARROWVANE_SHIPPED
    const fs::path exe_dir = executable_folder();
    if (holds_index(exe_dir)) return exe_dir.string();
    const fs::path cwd = fs::current_path();
    if (holds_index(cwd)) return fs::current_path().string();
    try {
        // In the shipped build the service's own folder is the executable's.
        if (holds_index(exe_dir)) return exe_dir.string();
        if (holds_index(exe_dir.parent_path())) return exe_dir.parent_path().string();
    } catch (...) {
    }
    return exe_dir.parent_path().string();
#else
    (void)&executable_folder;
    // Development run: this file lives in <source>/src/control; the pages in <source>/web.
    return (fs::path(__FILE__).parent_path().parent_path().parent_path() / "web").string();
#endif
}

}  // namespace tv::control
