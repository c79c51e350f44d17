// Starting other programs: a detached installer, the user's browser.
#pragma once

#include <string>
#include <vector>

namespace tv::platform {

// How a downloaded installer's file name ends on this system.
#if defined(_WIN32)
inline constexpr const char* INSTALLER_SUFFIX = ".exe";
#else
inline constexpr const char* INSTALLER_SUFFIX = ".run";
#endif

// Starts `program` with `args` (no shell, no console window), detached from us: it outlives us,
// inherits none of our files or sockets, and its output goes nowhere. Nothing waits for it.
// `tail`, when not empty, ends the command line as it stands, never quoted (Windows; an NSIS
// installer reads "/D=<folder>" only that way, blanks and all); on Linux it is one more argument.
// Throws std::system_error when it cannot be started.
void spawn_detached(const std::string& program, const std::vector<std::string>& args, const std::string& tail = {});

}  // namespace tv::platform
