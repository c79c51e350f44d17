#include "platform/socket_queue.h"

#include <sys/ioctl.h>

#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace tv::platform {

std::optional<size_t> unacknowledged_bytes(NativeSocket socket) noexcept {
#if defined(SIOCOUTQ)
    int n = 0;
    if (::ioctl(socket, SIOCOUTQ, &n) == 0 && n >= 0) return static_cast<size_t>(n);
#else
    (void)socket;
#endif
    return std::nullopt;
}

}  // namespace tv::platform
