// Whether this process itself listens on a local TCP port: the readiness wait must not take
// another program's answer on our port for our own service.
#pragma once

namespace tv::desktop {

// True when one of this process's sockets listens on TCP `port` (IPv4 or IPv6).
bool process_listens_on(int port);

}  // namespace tv::desktop
