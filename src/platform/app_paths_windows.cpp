#include "platform/app_paths.h"

#include <cwchar>
#include <stdexcept>
#include <system_error>

#include <windows.h>

#include "platform/utf16_windows.h"

namespace tv::platform {
namespace {

std::string join(const std::string& base, const std::string& name) {
    // A set but empty variable is used as it stands: the folder lands under the working folder.
    if (base.empty()) return name;
    std::string root = base;
    while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    return root + "/" + name;
}

std::string under(const EnvLookup& env, const char* var) {
    auto base = env(var);
    return join(base ? *base : home_dir(env), APP_FOLDER);
}

}  // namespace

EnvLookup process_env() {
    return [](const std::string& name) -> std::optional<std::string> {
        const wchar_t* v = ::_wgetenv(win::widen(name).c_str());
        if (!v) return std::nullopt;
        return win::generic_path(v);
    };
}

std::string home_dir(const EnvLookup& env) {
    auto profile = env("USERPROFILE");
    if (profile && !profile->empty()) return *profile;
    auto drive = env("HOMEDRIVE");
    auto path = env("HOMEPATH");
    if (drive && path && !path->empty()) return *drive + *path;
    throw std::runtime_error("cannot determine the user's home folder");
}

std::string config_dir(const EnvLookup& env) { return under(env, "APPDATA"); }
// The key protecting stored credentials belongs to the user's account, not to a file.
std::string data_dir(const EnvLookup& env) { return under(env, "APPDATA"); }
std::string cache_dir(const EnvLookup& env) { return under(env, "LOCALAPPDATA"); }

void make_private_dirs(const std::string& path) {
    if (path.empty()) throw std::system_error(ERROR_PATH_NOT_FOUND, std::system_category(), "cannot create folder ''");
    // The profile folders are private to the user already; new folders inherit their access list.
    size_t pos = 0;
    for (;;) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        bool is_drive = part.size() == 2 && part[1] == ':';
        if (!part.empty() && !is_drive && part != "/" && part != "//") {
            const std::wstring wide = win::wide_path(part);
            if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
                DWORD err = ::GetLastError();
                DWORD attrs = ::GetFileAttributesW(wide.c_str());
                // An existing folder is fine, also one we may not create in (a parent like C:\Users).
                if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
                    if (err == ERROR_ALREADY_EXISTS) err = ERROR_DIRECTORY;
                    throw std::system_error(static_cast<int>(err), std::system_category(),
                                            "cannot create folder '" + part + "'");
                }
            }
        }
        if (pos == std::string::npos) break;
    }
}

}  // namespace tv::platform
