// Open-descriptor limits of the process: the soft limit raised at start, and one descriptor held
// in reserve so that a listener can still take a connection when the process has run out.
#pragma once

#include <cstdint>

#include <boost/system/error_code.hpp>

namespace tv::platform {

// Raises the soft limit on open descriptors to the hard limit. Gives the limit in force
// afterwards (0 where the platform has no such limit); never throws.
uint64_t raise_descriptor_limit();

// Whether an accept (or open) failed because the process or the system has no descriptor left.
bool is_descriptor_exhaustion(const boost::system::error_code& ec);

// One spare descriptor. On exhaustion a listener releases it, accepts the waiting connection
// (keeping it or closing it, as its policy says), then refills the spare.
class DescriptorReserve {
public:
    // Takes the spare at once (quietly holds none when that fails).
    DescriptorReserve();
    ~DescriptorReserve();
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    // Gives the spare back to the system; false when none was held.
    bool release();
    // Takes the spare again; false while the process is still out of descriptors.
    bool refill();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace tv::platform
