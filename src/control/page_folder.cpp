#include "control/page_folder.h"

#include <filesystem>
#include <system_error>

#include "platform/file_paths.h"

namespace tv::control {

namespace {

bool holds_index(const std::string& folder) {
    return !folder.empty() && platform::file_kind(folder + "/index.html") != platform::FileKind::missing;
}

std::string parent_of(const std::string& path) {
    const auto pos = path.find_last_of('/');
    if (pos == std::string::npos) return path;
    return pos == 0 ? std::string("/") : path.substr(0, pos);
}

[[maybe_unused]] std::string working_folder() {
    std::error_code ec;
    const std::u8string text = std::filesystem::current_path(ec).generic_u8string();
    return ec ? std::string() : std::string(text.begin(), text.end());
}

}  // namespace

std::string find_shipped_static_dir(const std::string& exe_dir, const std::string& cwd) {
    if (holds_index(exe_dir)) return exe_dir;
    if (holds_index(cwd)) return cwd;
    // The service's own folder is the executable's in the shipped build: its parent comes next.
    return parent_of(exe_dir);
}

std::string get_static_dir() {
#ifdef TARROWVANE_SHIPPED
    return find_shipped_static_dir(parent_of(platform::executable_path()), working_folder());
#else
    // Development run: the pages of the source tree the program was built from. Set by the build
    // as an absolute path (a compiler cache may make __FILE__ relative).
    return TARROWVANE_SOURCE_WEB_DIR;
#endif
}

}  // namespace tv::control
