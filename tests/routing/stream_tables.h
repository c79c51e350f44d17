// What the controller holds per stream: after every stream has ended, all of it must be gone.
#pragma once

#include <map>
#include <string>

#include "routing/stream_controller.h"

namespace tv::test {

// The stream table and, over its streams, each part a stream holds (read on the service loop).
inline std::map<std::string, size_t> per_stream_entries(StreamController& c) {
    std::map<std::string, size_t> n;
    n["streams"] = c._streams.size();
    for (const auto& [id, s] : c._streams) {
        n["buffer"] += s->buffer ? 1 : 0;
        n["relay"] += s->relay() ? 1 : 0;
        n["feed"] += s->feed_if_any() ? 1 : 0;
        n["stored metadata"] += s->stored.metadata ? 1 : 0;
        n["stored video header"] += s->stored.video ? 1 : 0;
        n["stored audio header"] += s->stored.audio ? 1 : 0;
        n["stored enhanced audio header"] += s->stored.audio_ex ? 1 : 0;
        n["timeline"] += s->timeline.started() || s->timeline.anchored() ? 1 : 0;
        n["media seen"] += s->media_seen ? 1 : 0;
        n["session gate open"] += s->gate_open() ? 1 : 0;
        n["queued renewal"] += s->renewal_turn ? 1 : 0;
        n["waiting for the slot"] += s->state() == routing::StreamState::waiting_slot ? 1 : 0;
    }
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
