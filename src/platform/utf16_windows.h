// UTF-8 inside the program, UTF-16 at every Windows call.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace tv::platform::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The text of a Windows error code (GetLastError), in UTF-8.
std::string error_text(unsigned long code);

// Windows error codes whose texts come from error_text (the C++ library's own category reads
// them in the ANSI code page). Conditions compare as the library's system category does.
const std::error_category& system_category() noexcept;
// A std::system_error for a Windows error code: "<what>: <the system's text>".
std::system_error system_error(unsigned long code, const std::string& what);

// Paths for Windows calls: '/' becomes '\'.
std::wstring wide_path(std::string_view utf8);
// Paths from Windows calls: '\' becomes '/'.
std::string generic_path(std::wstring_view utf16);

}  // namespace tv::platform::win
