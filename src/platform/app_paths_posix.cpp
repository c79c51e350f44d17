#include "platform/app_paths.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tv::platform {
namespace {

// An XDG base variable counts only when it holds an absolute path; an empty or relative value
// would put the user's files under whatever the current folder happens to be.
std::optional<std::string> xdg_base(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (value && !value->empty() && (*value)[0] == '/') return value;
    return std::nullopt;
}

std::string under_base(const EnvLookup& env, const char* var, const char* fallback_below_home) {
    auto base = xdg_base(env, var);
    std::string root = base ? *base : home_dir(env) + "/" + fallback_below_home;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root + "/" + APP_FOLDER;
}

}  // namespace

EnvLookup process_env() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

std::string home_dir(const EnvLookup& env) {
    auto home = env("HOME");
    if (home && !home->empty() && (*home)[0] == '/') return *home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    throw std::runtime_error("cannot determine the user's home folder");
}

std::string config_dir(const EnvLookup& env) { return under_base(env, "XDG_CONFIG_HOME", ".config"); }
std::string data_dir(const EnvLookup& env) { return under_base(env, "XDG_DATA_HOME", ".local/share"); }
std::string cache_dir(const EnvLookup& env) { return under_base(env, "XDG_CACHE_HOME", ".cache"); }

void make_private_dirs(const std::string& path) {
    if (path.empty()) throw std::system_error(ENOENT, std::generic_category(), "cannot create folder ''");
    // Walk from the root so that every missing level is created with 0700.
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (part.empty() || part == "/") continue;
        if (::mkdir(part.c_str(), 0700) == 0) continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (err == EEXIST) err = ENOTDIR;
        throw std::system_error(err, std::generic_category(), "cannot create folder '" + part + "'");
    }
}

}  // namespace tv::platform
