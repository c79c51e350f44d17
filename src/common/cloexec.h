// Marks a descriptor close-on-exec, so a launched installer or a web-view helper process never
// inherits our listening ports or connections.
#pragma once

#include <fcntl.h>

namespace tv {

inline void set_cloexec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace tv
