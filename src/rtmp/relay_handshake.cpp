#include "rtmp/relay_handshake.h"

#include <cmath>
#include <random>
#include <stdexcept>

#include "common/clock.h"

namespace tv::rtmp {

namespace {
void put_u32be(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
}  // namespace

Bytes make_c0c1(uint32_t time_s, std::span<const uint8_t> random1528) {
    if (random1528.size() != kHandshakeSize - 8) throw std::invalid_argument("C1 needs 1528 random bytes");
    Bytes out;
    out.reserve(1 + kHandshakeSize);
    out.push_back(0x03);
    put_u32be(out, time_s);
    out.insert(out.end(), 4, 0);
    out.insert(out.end(), random1528.begin(), random1528.end());
    return out;
}

Bytes make_c2(std::span<const uint8_t> s1, uint32_t time_s) {
    if (s1.size() != kHandshakeSize) throw std::invalid_argument("S1 must have 1536 bytes");
    Bytes out;
    out.reserve(kHandshakeSize);
    out.insert(out.end(), s1.begin(), s1.begin() + 4);
    put_u32be(out, time_s);
    out.insert(out.end(), s1.begin() + 8, s1.end());
    return out;
}

Bytes handshake_random() {
    std::random_device rd;
    Bytes out(kHandshakeSize - 8);
    for (size_t i = 0; i < out.size(); i += 4) {
        const uint32_t v = rd();
        for (size_t j = 0; j < 4 && i + j < out.size(); ++j) out[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
    return out;
}

uint32_t handshake_time() {
    return static_cast<uint32_t>(static_cast<uint64_t>(std::floor(wall_now())) & 0xFFFFFFFFu);
}

}  // namespace tv::rtmp
