// Records shared by the ingest server, the relay client and their readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tv::rtmp {

// Settings of the RTMP ingest server; the server reads only the first three.
struct IngestConfig {
    std::string bind_host = "127.0.0.1";
    int bind_port = 1935;
    std::string stream_app = "live";
    std::optional<std::string> relay_url;
    std::optional<std::string> broadcast_key;
    double buffer_seconds = 120.0;
    bool multi_stream = false;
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
