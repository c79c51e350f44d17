#include "platform/no_inherit.h"

#include <winsock2.h>
#include <windows.h>

namespace tv::platform {

void set_no_inherit(NativeSocket socket) noexcept {
    // Asio creates inheritable sockets on Windows.
    (void)::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace tv::platform
