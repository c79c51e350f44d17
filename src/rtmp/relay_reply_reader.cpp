#include "rtmp/relay_reply_reader.h"

namespace tv::rtmp {

namespace {

uint32_t be32(const Bytes& b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

ChunkReaderLimits reply_limits() {
    ChunkReaderLimits l;
    l.max_in_progress_bytes = ReplyReader::kMaxReplyBytes;
    l.max_streams_in_progress = 8;
    l.max_chunk_streams = 16;
    return l;
}

}  // namespace

ReplyReader::ReplyReader() : chunks_(reply_limits()) {}

ReplyReader::Result ReplyReader::feed(std::span<const uint8_t> input) {
    Result out;
    while (out.consumed < input.size()) {
        const ChunkReader::Result r = chunks_.feed(input.subspan(out.consumed));
        out.consumed += r.consumed;
        switch (r.event) {
            case ChunkReader::Event::kNeedMore:
                if (r.consumed == 0) return out;
                break;
            case ChunkReader::Event::kChunk:
                break;
            case ChunkReader::Event::kRefused:
                throw ProtocolError("a chunk continues chunk stream " + std::to_string(chunks_.last_cs_id()) +
                                    ", which never started");
            case ChunkReader::Event::kMessage: {
                Message m = chunks_.take_message();
                out.event = handle(m);
                // Whatever set-up keeps was copied out of the body.
                chunks_.recycle(std::move(m.body));
                if (out.event) return out;
                break;
            }
        }
    }
    return out;
}

std::optional<ServerEvent> ReplyReader::handle(const Message& m) {
    switch (m.header.msg_type) {
        case kMsgSetChunkSize:
            if (m.body.size() >= 4) chunks_.set_chunk_size(be32(m.body));
            return std::nullopt;
        case kMsgWindowAckSize:
        case kMsgSetPeerBandwidth:
            if (m.body.size() < 4) return std::nullopt;
            return ServerEvent{ServerEvent::Kind::acknowledge, {}, m.header.msg_type, be32(m.body)};
        case kMsgCommandAmf0: {
            auto reply = decode_reply(m.body);
            if (!reply) return std::nullopt;
            return ServerEvent{ServerEvent::Kind::reply, std::move(*reply), 0, 0};
        }
        default:
            return std::nullopt;
    }
}

}  // namespace tv::rtmp
