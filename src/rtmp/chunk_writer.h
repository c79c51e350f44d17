// Framing of one RTMP message as chunks: a type-0 header, then type-3 continuation chunks,
// with the extended timestamp written (and repeated on continuations) when needed.
// Shared by the ingest server's writer and the relay client.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"

namespace tv::rtmp {

struct MessageHeader {
    uint8_t chunk_stream_id = 2;   // 2..63: writers use the one-byte basic header
    uint8_t msg_type = 0;
    uint32_t msg_stream_id = 0;    // little-endian on the wire
    uint32_t timestamp = 0;        // >= 0xFFFFFF goes into the extended timestamp
};

// One chunk: `header` bytes at [header_offset, header_offset + header_size) of FramedMessage::headers,
// followed by body bytes [body_offset, body_offset + body_size).
struct ChunkPiece {
    size_t header_offset = 0;
    size_t header_size = 0;
    size_t body_offset = 0;
    size_t body_size = 0;
};

// Headers of all chunks of a message, kept apart from the body so the body can be written by
// gather I/O without a copy.
struct FramedMessage {
    Bytes headers;
    std::vector<ChunkPiece> pieces;
};

FramedMessage frame_message(const MessageHeader& header, size_t body_size, uint32_t chunk_size);

// The whole message as contiguous bytes (control and command messages, tests).
Bytes encode_message(const MessageHeader& header, std::span<const uint8_t> body, uint32_t chunk_size);

}  // namespace tv::rtmp
