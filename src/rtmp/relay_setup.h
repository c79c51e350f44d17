// The opening of a publishing session on a fresh connection: handshake, our chunk size, connect,
// releaseStream, FCPublish, createStream and publish. Each reply is matched to the command it
// answers; replies to the others are passed over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rtmp/relay_connection.h"

namespace tv::rtmp {

// The chunk size the relay announces after the handshake and writes with from then on.
inline constexpr uint32_t kRelayChunkSize = 4096;

// What the commands name.
struct SetupRequest {
    std::string app;
    std::string host;  // the connect command's swfUrl host
    std::string tc_url;
    std::string key;          // never logged
    uint32_t stream_id = 1;   // our message stream for publish and media
};

// How long each step waits for the server.
struct SetupTiming {
    double handshake_read_timeout = 10.0;
    double connect_reply_timeout = 10.0;
    double create_stream_reply_timeout = 5.0;
    double publish_reply_timeout = 7.0;
    double publish_settle_time = 0.2;  // after the start status, a close this soon still fails
    double drain_timeout = 10.0;
};

// Runs the set-up on `conn`, which is open with nothing read or written. Empty when the session
// is open for media; otherwise why not, as a text for the log and the status (never the key).
// Never throws.
boost::asio::awaitable<std::optional<std::string>> run_setup(RelayConnection& conn, const SetupRequest& request,
                                                             const SetupTiming& timing);

}  // namespace tv::rtmp
