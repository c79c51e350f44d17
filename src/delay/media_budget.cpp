#include "delay/media_budget.h"

#include <cerrno>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tv {
namespace {

uint64_t physical_memory_bytes() {
#if defined(_WIN32)
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status)) return status.ullTotalPhys;
    return 0;
#else
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
#endif
}

}  // namespace

uint64_t default_media_budget_bytes() {
    if (const char* text = std::getenv("TARROWVANE_MEDIA_BUDGET_BYTES"); text && *text) {
        errno = 0;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (errno == 0 && end && *end == '\0' && value > 0 && text[0] != '-') return value;
    }
#ifdef TARROWVANE_MEDIA_BUDGET_BYTES
    return static_cast<uint64_t>(TARROWVANE_MEDIA_BUDGET_BYTES);
#else
    const uint64_t physical = physical_memory_bytes();
    // A machine that will not say: a ceiling that still protects a small one.
    return physical > 0 ? physical / 2 : uint64_t{2} << 30;
#endif
}

}  // namespace tv
