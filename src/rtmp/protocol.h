// RTMP protocol constants of the ingest server and the bounds it puts on what a peer may send.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv::rtmp {

inline constexpr uint32_t RTMP_CHUNK_SIZE = 4096;
inline constexpr size_t RTMP_HANDSHAKE_SIZE = 1536;

inline constexpr uint8_t MSG_SET_CHUNK_SIZE = 1;
inline constexpr uint8_t MSG_ABORT = 2;
inline constexpr uint8_t MSG_ACK = 3;
inline constexpr uint8_t MSG_USER_CONTROL = 4;
inline constexpr uint8_t MSG_WINDOW_ACK_SIZE = 5;
inline constexpr uint8_t MSG_SET_PEER_BW = 6;
inline constexpr uint8_t MSG_AUDIO = 8;
inline constexpr uint8_t MSG_VIDEO = 9;
inline constexpr uint8_t MSG_DATA_AMF3 = 15;
inline constexpr uint8_t MSG_SHARED_OBJ_AMF3 = 16;
inline constexpr uint8_t MSG_COMMAND_AMF3 = 17;
inline constexpr uint8_t MSG_DATA_AMF0 = 18;
inline constexpr uint8_t MSG_SHARED_OBJ_AMF0 = 19;
inline constexpr uint8_t MSG_COMMAND_AMF0 = 20;
inline constexpr uint8_t MSG_AGGREGATE = 22;

// Every direction starts at this chunk size until a Set Chunk Size says otherwise.
inline constexpr uint32_t kDefaultChunkSize = 128;
inline constexpr uint32_t kDefaultWindowAckSize = 2500000;
inline constexpr uint32_t kDefaultPeerBandwidth = 2500000;

// Bounds on a peer. A chunk size above the largest message length changes nothing, so it is
// capped there; 0 or a value with the top bit set is a protocol error.
inline constexpr uint32_t kMaxChunkSize = 0xFFFFFF;
inline constexpr size_t kMaxInProgressBytes = 64u << 20;
inline constexpr size_t kMaxStreamsInProgress = 64;
// Chunk streams a connection may use at all (encoders use a handful); each keeps a header.
inline constexpr size_t kMaxChunkStreams = 64;
// Unfinished-message bytes of all ingest connections together.
inline constexpr size_t kMaxUnfinishedBytesTotal = 256u << 20;

}  // namespace tv::rtmp
