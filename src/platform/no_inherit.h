// Keeps sockets and files out of child processes, so a launched installer or a web-view helper
// never inherits our listening ports or connections.
#pragma once

#include <cstdint>

namespace tv::platform {

#if defined(_WIN32)
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// Marks the socket not inheritable; failures are ignored (the socket still works).
void set_no_inherit(NativeSocket socket) noexcept;

}  // namespace tv::platform
