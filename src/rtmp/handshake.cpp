#include "rtmp/handshake.h"

#include <algorithm>
#include <stdexcept>

namespace tv::rtmp::handshake {

Bytes s0_s1() {
    Bytes out(1 + RTMP_HANDSHAKE_SIZE, 0);
    out[0] = kVersion;
    return out;
}

Bytes s2(std::span<const uint8_t> c1) {
    if (c1.size() != RTMP_HANDSHAKE_SIZE) throw std::invalid_argument("C1 must be 1536 bytes");
    Bytes out(c1.begin(), c1.end());
    std::fill(out.begin() + 4, out.begin() + 8, uint8_t{0});
    return out;
}

}  // namespace tv::rtmp::handshake
