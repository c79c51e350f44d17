// Records shared by the ingest server, the relay client and their readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tv::rtmp {

// Settings of the RTMP ingest server: it reads the first three and the two bounds at the end.
struct IngestConfig {
    std::string bind_host = "127.0.0.1";
    int bind_port = 1935;
    std::string stream_app = "live";
    std::optional<std::string> relay_url;
    std::optional<std::string> broadcast_key;
    double buffer_seconds = 120.0;
    bool multi_stream = false;
    // Connections open at once (publishing or not). A newcomer at the cap takes the place of one
    // that has not published (or whose media stopped); it is refused only when all are live.
    size_t max_connections = 16;
    // Bytes of unfinished messages over all connections, each holding at most its part of them
    // (this / max_connections). When it would pass, the connection holding the most is closed.
    size_t max_unfinished_bytes = size_t{256} << 20;
};

// Counters of one RTMP connection, of the whole ingest server or of one relay session.
// Touched on the service loop only.
struct ConnectionStats {
    uint64_t packets_received = 0;
    uint64_t packets_sent = 0;
    uint64_t bytes_received = 0;
    uint64_t bytes_sent = 0;
    uint64_t video_frames = 0;
    uint64_t audio_frames = 0;
    std::optional<double> start_time;   // wall-clock seconds
    bool is_connected = false;
    std::optional<std::string> client_ip;  // "address:port"
};

}  // namespace tv::rtmp
