#include "platform/socket_queue.h"

namespace tv::platform {

// Windows has no count of the send queue that holds what waits behind a closed window (its
// TCP information counts bytes in flight only); the bounded send buffer makes a slow
// destination show in the process's own backlog instead.
std::optional<size_t> unacknowledged_bytes(NativeSocket) noexcept { return std::nullopt; }

}  // namespace tv::platform
