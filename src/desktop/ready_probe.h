// The readiness probe of the control service: one plain HTTP GET on the loopback address.
#pragma once

namespace tv::desktop {

// GET http://127.0.0.1:<port>/api/status with `timeout_s` for the whole exchange: the reply's
// HTTP status, or 0 when there was none (refused, timed out, not HTTP).
int probe_status(int port, double timeout_s);

}  // namespace tv::desktop
