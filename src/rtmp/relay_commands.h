// Bodies of the relay's RTMP commands (set-up and goodbye), its protocol control messages, and
// the reading of the server's command replies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "rtmp/chunk_writer.h"

namespace tv::rtmp {

// Chunk streams and message types of the relay.
inline constexpr uint8_t kCsControl = 2;
inline constexpr uint8_t kCsCommand = 3;
inline constexpr uint8_t kCsStream = 4;   // publish, video, data
inline constexpr uint8_t kCsAudio = 5;
inline constexpr uint8_t kMsgSetChunkSize = 1;
inline constexpr uint8_t kMsgWindowAckSize = 5;
inline constexpr uint8_t kMsgSetPeerBandwidth = 6;
inline constexpr uint8_t kMsgAudio = 8;
inline constexpr uint8_t kMsgVideo = 9;
inline constexpr uint8_t kMsgDataAmf0 = 18;
inline constexpr uint8_t kMsgCommandAmf0 = 20;

// A protocol control message (chunk stream 2, message stream 0, timestamp 0) with a 4-byte
// big-endian value as its body, as one 16-byte chunk.
Bytes control_message(uint8_t msg_type, uint32_t value);

// Command bodies. Strings longer than 65,535 UTF-8 bytes throw amf0::EncodeError.
Bytes connect_body(std::string_view app, std::string_view host, std::string_view tc_url);
Bytes release_stream_body(std::string_view key);
Bytes fcpublish_body(std::string_view key);
Bytes create_stream_body();
Bytes publish_body(std::string_view key);
Bytes fcunpublish_body(std::string_view key);
Bytes delete_stream_body();

// Header of an AMF0 command on chunk stream `csid` (timestamp 0).
MessageHeader command_header(uint8_t csid, uint32_t msg_stream_id);

// What the relay reads of a reply to judge a refusal: the name, the transaction id and, for
// onStatus and _error, the info object's "level" and "code". Nothing when the body does not start
// with a string; a body cut short keeps what decoded before the cut.
struct CommandReply {
    std::string name;
    std::optional<double> transaction_id;
    std::string level;
    std::string code;
};
std::optional<CommandReply> decode_reply(std::span<const uint8_t> body);

// The steps of the relay's set-up that wait for an answer.
enum class SetupStep { connect, create_stream, publish };
// "connect", "createStream", "publish".
const char* setup_step_name(SetupStep step);

// What one reply means to the step waiting for its answer.
struct ReplyVerdict {
    enum class Kind { pass, accept, refuse };
    Kind kind = Kind::pass;
    std::string text;  // refuse: why, with the server's code escaped and cut
};

// connect is answered by "_result"/"_error" with its transaction id (1), createStream likewise
// (4); the publish by its onStatus: "NetStream.Publish.Start" opens the session. An onStatus of
// level "error" refuses at any step. Everything else is passed over.
ReplyVerdict judge_reply(SetupStep step, const CommandReply& reply);

}  // namespace tv::rtmp
