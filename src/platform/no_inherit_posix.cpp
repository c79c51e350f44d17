#include "platform/no_inherit.h"

#include <fcntl.h>

namespace tv::platform {

void set_no_inherit(NativeSocket socket) noexcept {
    const int flags = ::fcntl(socket, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace tv::platform
