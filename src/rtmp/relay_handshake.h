// The client side of the RTMP handshake: C0+C1 and C2 as bytes.
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.h"

namespace tv::rtmp {

inline constexpr size_t kHandshakeSize = 1536;

// C0 (version 3) and C1: our time in seconds, four zero bytes, then 1528 random bytes.
Bytes make_c0c1(uint32_t time_s, std::span<const uint8_t> random1528);

// C2: the server's time (S1 bytes 0-3), our time, then S1 bytes 8-1535 echoed.
Bytes make_c2(std::span<const uint8_t> s1, uint32_t time_s);

// 1528 bytes from the platform's random source.
Bytes handshake_random();

// Wall-clock Unix seconds modulo 2^32.
uint32_t handshake_time();

}  // namespace tv::rtmp
