// The process's and the machine's memory.
#pragma once

#include <cstdint>

namespace tv::platform {

// Returns free heap pages to the system; cheap enough to call after a burst, not per message.
void release_free_memory();

// Bytes of physical memory; 0 when the system will not say.
uint64_t physical_memory_bytes() noexcept;

}  // namespace tv::platform
