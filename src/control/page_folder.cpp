#include "control/page_folder.h"

#include <filesystem>
#include <system_error>

#include "platform/file_paths.h"

namespace tv::control {

namespace fs = std::filesystem;

#ifdef TARROWVANE_SHIPPED

namespace {

bool holds_index(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(folder / "index.html", ec);
}

}  // namespace

std::string get_static_dir() {
    const fs::path exe_dir = fs::path(platform::executable_path()).parent_path();
    if (holds_index(exe_dir)) return exe_dir.string();
    if (holds_index(fs::current_path())) return fs::current_path().string();
    try {
        // In the shipped build the service's own folder is the executable's.
        if (holds_index(exe_dir)) return exe_dir.string();
        if (holds_index(exe_dir.parent_path())) return exe_dir.parent_path().string();
    } catch (...) {
    }
    return exe_dir.parent_path().string();
}

#else

std::string get_static_dir() {
    // Development run: the pages of the source tree the program was built from. Set by the build
    // as an absolute path (a compiler cache may make __FILE__ relative).
    return TARROWVANE_SOURCE_WEB_DIR;
}

#endif

}  // namespace tv::control
