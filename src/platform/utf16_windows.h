// UTF-8 inside the program, UTF-16 at every Windows call.
#pragma once

#include <string>
#include <string_view>

namespace tv::platform::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The text of a Windows error code (GetLastError), in UTF-8.
std::string error_text(unsigned long code);

// Paths for Windows calls: '/' becomes '\'.
std::wstring wide_path(std::string_view utf8);
// Paths from Windows calls: '\' becomes '/'.
std::string generic_path(std::wstring_view utf16);

}  // namespace tv::platform::win
