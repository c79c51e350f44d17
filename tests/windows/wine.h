// Windows programs under wine, started from the Linux side of a test: the prefix, its virtual
// display and the build folder come from scripts/test-windows.sh (WINEPREFIX, DISPLAY,
// TV_WINDOWS_BUILD).
#pragma once

#include <string>
#include <vector>

#include "support/program.h"
#include "support/support.h"

namespace tv::test::wine {

// Whether the script's settings are present (the tests skip otherwise).
bool configured();

// A file of the Windows build folder, e.g. "shipped/tarrowvane.exe".
std::string built(const std::string& name);

// The folder %APPDATA% names inside the prefix (wine sets it from the prefix's profile, whatever
// our environment says).
std::string roaming_folder();

// A Linux path as the Windows side sees it (wine's drive Z: is the root).
std::string windows_path(const std::string& linux_path);

// `argv` (a Windows program and its arguments) run through wine, output in `dir`/`tag`.out|err.
Program::Options options(const std::vector<std::string>& argv, const TempDir& dir, const std::string& tag,
                         std::vector<std::string> env = {});

}  // namespace tv::test::wine
