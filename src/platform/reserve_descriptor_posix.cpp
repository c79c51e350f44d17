#include "platform/reserve_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

namespace tv::platform {

bool ReserveDescriptor::release() noexcept {
    if (handle_ < 0) return false;
    ::close(static_cast<int>(handle_));
    handle_ = -1;
    return true;
}

void ReserveDescriptor::take() noexcept {
    if (handle_ < 0) handle_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace tv::platform
