// Sans-IO reader of the server's chunk stream during the relay's set-up: bytes in, the messages
// set-up acts on out (command replies, window sizes to acknowledge). It takes over the server's
// chunk size itself and bounds every message it gathers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "rtmp/chunk_reader.h"
#include "rtmp/relay_commands.h"

namespace tv::rtmp {

// A message of the server that set-up acts on.
struct ServerEvent {
    enum class Kind { reply, acknowledge };
    Kind kind = Kind::reply;
    CommandReply reply;    // reply: an AMF0 command as decoded
    uint8_t msg_type = 0;  // acknowledge: Window Acknowledgement Size or Set Peer Bandwidth
    uint32_t value = 0;    // acknowledge: the size to answer with
};

class ReplyReader {
public:
    // Unfinished message bytes over all chunk streams; set-up replies are a few hundred bytes.
    static constexpr size_t kMaxReplyBytes = 1024 * 1024;

    struct Result {
        size_t consumed = 0;
        std::optional<ServerEvent> event;
    };

    ReplyReader();

    // Parses `input` up to the end of the next message set-up acts on, or all of it. Throws
    // ProtocolError for what no server sends: a bound passed, a chunk on a chunk stream that never
    // started, an invalid chunk size.
    Result feed(std::span<const uint8_t> input);

    uint32_t read_chunk_size() const { return chunks_.chunk_size(); }

private:
    // What a complete message means to set-up; the chunk size is taken over here.
    std::optional<ServerEvent> handle(const Message& m);

    ChunkReader chunks_;
};

}  // namespace tv::rtmp
