// Start with the desktop session: an XDG autostart entry that runs the program with
// "--minimized". Written directly as a file; nothing goes through a shell.
#pragma once

#include <string>
#include <string_view>

#include "platform/app_paths.h"

namespace tv::desktop {

inline constexpr const char* AUTOSTART_FILE = "tarrowvane.desktop";

// $XDG_CONFIG_HOME/autostart/tarrowvane.desktop (~/.config when unset, empty or relative).
std::string autostart_entry_path(const platform::EnvLookup& env = platform::process_env());

// The running program's absolute path (/proc/self/exe). Throws std::runtime_error.
std::string own_executable();

// One argument as the Exec key's quoting rules want it: always double-quoted, with `"`, `` ` ``,
// `$` and `\` escaped by a backslash and `%` doubled. Throws std::invalid_argument for text that
// an entry cannot carry (control characters, invalid UTF-8).
std::string exec_quote(std::string_view arg);

// A value as a Desktop Entry string: `\` doubled; no other escape is needed for our values.
std::string desktop_string_escape(std::string_view value);

// The whole entry for `target`: Exec runs it with "--minimized".
std::string autostart_entry_text(const std::string& target);

// The entry file at `path`, started with `target`.
class AutostartEntry {
public:
    AutostartEntry(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {}

    const std::string& path() const { return path_; }

    // Whether anything stands at the path (its content is not examined). Throws
    // std::system_error when that cannot be told.
    bool exists() const;

    // Writes the entry (folder created, temporary file, rename). Throws std::invalid_argument for
    // a target the entry cannot carry, std::system_error for file-system failures.
    void write() const;

    // Deletes the entry; false when there was none. Throws std::system_error when it stays.
    bool remove() const;

private:
    std::string path_;
    std::string target_;
};

}  // namespace tv::desktop
