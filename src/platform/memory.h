// Heap memory handed back to the system after a burst (many connections, large messages).
#pragma once

namespace tv::platform {

// Returns free heap pages to the system; cheap enough to call after a burst, not per message.
void release_free_memory();

}  // namespace tv::platform
