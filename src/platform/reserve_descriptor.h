// One descriptor held back so that a connection can still be accepted when the process has run
// out of them.
#pragma once

#include <cstdint>

namespace tv::platform {

class ReserveDescriptor {
public:
    ReserveDescriptor() { take(); }
    ~ReserveDescriptor() { release(); }
    ReserveDescriptor(const ReserveDescriptor&) = delete;
    ReserveDescriptor& operator=(const ReserveDescriptor&) = delete;

    // Gives the descriptor back to the process; false when none was held.
    bool release() noexcept;
    // Holds one again (when a descriptor is free).
    void take() noexcept;

private:
    std::intptr_t handle_ = -1;  // descriptor or HANDLE on the null device
};

}  // namespace tv::platform
