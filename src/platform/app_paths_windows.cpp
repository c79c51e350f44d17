#include "platform/app_paths.h"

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

// How many characters of the path name its root, which exists or cannot be made: a drive ("C:"),
// a share ("//server/share", a redirected profile), or either behind "//?/" ("//?/C:",
// "//?/UNC/server/share"). 0 for a relative path or one from the current drive's root.
size_t root_length(const std::string& path) {
    auto after_parts = [&](size_t from, int parts) -> size_t {
        size_t at = from;
        for (int i = 0; i < parts; ++i) {
            at = path.find('/', at + 1);
            if (at == std::string::npos) return path.size();
        }
        return at;
    };
    auto is_drive = [&](size_t at) {
        return path.size() >= at + 2 && path[at + 1] == ':' &&
               ((path[at] >= 'A' && path[at] <= 'Z') || (path[at] >= 'a' && path[at] <= 'z'));
    };
    if (path.rfind("//?/UNC/", 0) == 0 || path.rfind("//./UNC/", 0) == 0) return after_parts(7, 2);
    if (path.rfind("//?/", 0) == 0 || path.rfind("//./", 0) == 0) return is_drive(4) ? 6 : after_parts(3, 1);
    if (path.rfind("//", 0) == 0) return after_parts(1, 2);
    if (is_drive(0)) return 2;
    return 0;
}

}  // namespace

EnvLookup process_env() {
    // The process's own wide environment block: the C runtime's copies of it go through the ANSI
    // code page in a program with a narrow main, and lose every character outside it.
    return [](const std::string& name) -> std::optional<std::string> {
        const std::wstring wide_name = win::widen(name);
        std::wstring value(256, L'\0');
        for (;;) {
            ::SetLastError(ERROR_SUCCESS);
            DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
            if (n == 0) {
                // Zero is also the length of a set but empty variable.
                if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
                return std::string();
            }
            if (n < value.size()) {
                value.resize(n);
                return win::generic_path(value);
            }
            value.resize(n);  // the size needed, with its terminating zero
        }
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
    if (path.empty()) throw win::system_error(ERROR_PATH_NOT_FOUND, "cannot create folder ''");
    // The profile folders are private to the user already; new folders inherit their access list.
    size_t end = root_length(path);
    while (end < path.size()) {
        end = path.find('/', end + 1);
        const std::string part = path.substr(0, end);
        if (part.back() == '/') continue;
        const std::wstring wide = win::wide_path(part);
        if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
            DWORD err = ::GetLastError();
            DWORD attrs = ::GetFileAttributesW(wide.c_str());
            // An existing folder is fine, also one we may not create in (a parent like C:\Users).
            if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
                if (err == ERROR_ALREADY_EXISTS) err = ERROR_DIRECTORY;
                throw win::system_error(err, "cannot create folder '" + part + "'");
            }
        }
    }
}

}  // namespace tv::platform
