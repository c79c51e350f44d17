#include "platform/memory.h"

#include <windows.h>

namespace tv::platform {

uint64_t physical_memory_bytes() noexcept {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return ::GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

}  // namespace tv::platform
