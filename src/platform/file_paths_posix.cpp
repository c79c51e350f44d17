#include "platform/file_paths.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

namespace tv::platform {

std::string executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("cannot find the running program: " + ec.message());
    return path.string();
}

std::optional<std::string> real_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

std::string native_path(const std::string& path) { return path; }

FileKind file_kind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FileKind::missing;
    if (S_ISDIR(st.st_mode)) return FileKind::folder;
    if (S_ISREG(st.st_mode)) return FileKind::regular;
    return FileKind::other;
}

bool path_part_allowed(std::string_view) { return true; }

}  // namespace tv::platform
