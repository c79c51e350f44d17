// How much a connected TCP socket still holds of what we wrote: bytes the peer has not
// acknowledged yet. A destination that reads slowly shows here before anything backs up in
// the process.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/no_inherit.h"

namespace tv::platform {

// Bytes written and not yet acknowledged by the peer; none where the system does not say.
std::optional<size_t> unacknowledged_bytes(NativeSocket socket) noexcept;

}  // namespace tv::platform
