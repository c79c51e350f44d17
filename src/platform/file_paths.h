// Path questions whose answers differ between systems: the running executable, resolved forms,
// and which path parts are safe to serve. Paths are UTF-8 with '/' separators on every system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tv::platform {

// The running executable's absolute path. Throws std::runtime_error when it cannot be had.
std::string executable_path();

// The absolute path with every link and "."/".." resolved; nullopt when it does not exist.
std::optional<std::string> real_path(const std::string& path);

// The path in the system's own form, for another program's command line: '\\' separators on
// Windows, unchanged on Linux.
std::string native_path(const std::string& path);

enum class FileKind { missing, regular, folder, other };
FileKind file_kind(const std::string& path);

// Whether one part of a requested path may name a file as it stands. Windows reads some parts
// as another name of a file (a trailing dot or blank is dropped, ':' opens an alternate data
// stream, '\' is a separator, a device name such as "nul" opens the device), so they are refused
// there; Linux refuses none.
bool path_part_allowed(std::string_view part);

}  // namespace tv::platform
