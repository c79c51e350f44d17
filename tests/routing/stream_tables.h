// What the controller holds per stream, by table: after every stream has ended, all of it must
// be gone.
#pragma once

#include <map>
#include <string>

#include "routing/stream_controller.h"

namespace tv::test {

// Entries of each per-stream table, by the table's name (read on the service loop).
inline std::map<std::string, size_t> per_stream_entries(StreamController& c) {
    std::map<std::string, size_t> n;
    n["_stream_buffers"] = c._stream_buffers.size();
    {
        std::lock_guard lock(c._stream_relays_mutex);
        n["_stream_relays"] = c._stream_relays.size();
    }
    n["_stream_connected"] = c._stream_connected.size();
    n["_stream_metadata"] = c._stream_metadata.size();
    n["_stream_video_init"] = c._stream_video_init.size();
    n["_stream_audio_init"] = c._stream_audio_init.size();
    n["_stream_audio_init_ex"] = c._stream_audio_init_ex.size();
    n["_stream_pts_offset"] = c._stream_pts_offset.size();
    n["_stream_pts_last"] = c._stream_pts_last.size();
    n["_relay_started_at"] = c._relay_started_at.size();
    n["_relay_openings"] = c._relay_openings.size();
    n["_media_gate_open"] = c._media_gate_open.size();
    n["_stream_feeds"] = c._stream_feeds.size();
    n["_stream_media_seen"] = c._stream_media_seen.size();
    n["_recovery_pending"] = c._recovery_pending.size();
    n["_direct_waiting"] = c._direct_waiting.size();
    return n;
}

inline size_t total_entries(const std::map<std::string, size_t>& tables) {
    size_t sum = 0;
    for (const auto& [name, count] : tables) sum += count;
    return sum;
}

// "name=count" for every table that still holds something.
inline std::string describe_entries(const std::map<std::string, size_t>& tables) {
    std::string out;
    for (const auto& [name, count] : tables) {
        if (count) out += name + "=" + std::to_string(count) + " ";
    }
    return out;
}

}  // namespace tv::test
