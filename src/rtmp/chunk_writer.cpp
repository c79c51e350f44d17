#include "rtmp/chunk_writer.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tv::rtmp {
namespace {

constexpr uint32_t kMaxMessageLength = 0xFFFFFF;
constexpr uint32_t kExtendedMark = 0xFFFFFF;

void put_u24(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_u32_be(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    put_u24(out, v);
}

void put_u32_le(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

FramedMessage frame_message(const MessageHeader& header, size_t body_size, uint32_t chunk_size) {
    if (header.chunk_stream_id < 2 || header.chunk_stream_id > 63)
        throw std::invalid_argument("chunk stream id must be 2..63, got " + std::to_string(header.chunk_stream_id));
    if (chunk_size == 0) throw std::invalid_argument("chunk size must be at least 1");
    if (body_size > kMaxMessageLength)
        throw std::length_error("message body of " + std::to_string(body_size) + " bytes exceeds 16777215 bytes");

    const bool extended = header.timestamp >= kExtendedMark;
    const size_t chunks = body_size == 0 ? 1 : (body_size + chunk_size - 1) / chunk_size;
    const size_t ext = extended ? 4 : 0;

    FramedMessage framed;
    framed.headers.reserve(12 + ext + (chunks - 1) * (1 + ext));
    framed.pieces.reserve(chunks);

    framed.headers.push_back(header.chunk_stream_id);  // fmt 0
    put_u24(framed.headers, extended ? kExtendedMark : header.timestamp);
    put_u24(framed.headers, static_cast<uint32_t>(body_size));
    framed.headers.push_back(header.msg_type);
    put_u32_le(framed.headers, header.msg_stream_id);
    if (extended) put_u32_be(framed.headers, header.timestamp);

    size_t offset = 0;
    size_t header_offset = 0;
    for (size_t i = 0; i < chunks; ++i) {
        if (i > 0) {
            header_offset = framed.headers.size();
            framed.headers.push_back(static_cast<uint8_t>(0xC0 | header.chunk_stream_id));
            if (extended) put_u32_be(framed.headers, header.timestamp);
        }
        const size_t n = std::min<size_t>(chunk_size, body_size - offset);
        framed.pieces.push_back(ChunkPiece{header_offset, framed.headers.size() - header_offset, offset, n});
        offset += n;
    }
    return framed;
}

Bytes encode_message(const MessageHeader& header, std::span<const uint8_t> body, uint32_t chunk_size) {
    FramedMessage framed = frame_message(header, body.size(), chunk_size);
    Bytes out;
    out.reserve(framed.headers.size() + body.size());
    for (const auto& piece : framed.pieces) {
        auto h = framed.headers.begin() + static_cast<ptrdiff_t>(piece.header_offset);
        out.insert(out.end(), h, h + static_cast<ptrdiff_t>(piece.header_size));
        auto b = body.begin() + static_cast<ptrdiff_t>(piece.body_offset);
        out.insert(out.end(), b, b + static_cast<ptrdiff_t>(piece.body_size));
    }
    return out;
}

}  // namespace tv::rtmp
