// Where the program keeps its per-user files on Linux (XDG base directories).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tv::platform {

// The application's folder name inside each base directory.
inline constexpr const char* APP_FOLDER = "Tarrowvane";

// Looks up an environment variable; tests pass their own table.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment, as UTF-8 (Windows: its wide block, with '\\' read as '/'). Every
// environment read of the program goes through it.
EnvLookup process_env();

// The user's home folder: $HOME when it is an absolute path, else the password database entry.
// Throws std::runtime_error when neither gives one.
std::string home_dir(const EnvLookup& env = process_env());

// $XDG_CONFIG_HOME or ~/.config, plus "Tarrowvane": settings and the instance lock.
std::string config_dir(const EnvLookup& env = process_env());
// $XDG_DATA_HOME or ~/.local/share, plus "Tarrowvane": the key that protects stored credentials.
std::string data_dir(const EnvLookup& env = process_env());
// $XDG_CACHE_HOME or ~/.cache, plus "Tarrowvane": downloaded updates live in "updates" below it.
std::string cache_dir(const EnvLookup& env = process_env());

// Creates `path` and any missing parents; folders this call creates get mode 0700 and an
// existing folder is fine. Throws std::system_error naming the path when it cannot.
void make_private_dirs(const std::string& path);

}  // namespace tv::platform
