// The server side of the plain RTMP handshake, as bytes: C0+C1 in, S0+S1 and S2 out, C2 ignored.
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "rtmp/protocol.h"

namespace tv::rtmp::handshake {

inline constexpr uint8_t kVersion = 3;

// S0 (always version 3) followed by an all-zero S1: 1537 bytes.
Bytes s0_s1();

// S2 echoes C1's time (bytes 0-3) and random part (8-1535), with bytes 4-7 zero. `c1` must be
// RTMP_HANDSHAKE_SIZE bytes long.
Bytes s2(std::span<const uint8_t> c1);

}  // namespace tv::rtmp::handshake
