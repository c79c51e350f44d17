// Emptying the working sets of our own process and of the web view's processes it started, so
// that a program living in the tray holds little physical memory; pages come back as they are
// touched. Other programs' processes are never touched.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tv::desktop {

// Whether an executable's base name is a web-view runtime process: "msedgewebview2" anywhere
// in it, in any case.
bool is_webview_process_name(std::string_view name);

#if defined(_WIN32)

// The web-view processes in our own process tree (started by us, or by a process we started).
// Processes that cannot be opened are skipped.
std::vector<uint32_t> find_webview2_pids();

// Empties the working set of our process, then of each web-view process; failures are ignored
// and nothing is reported.
void trim_webview_memory() noexcept;

#endif

}  // namespace tv::desktop
