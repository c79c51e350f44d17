// One media packet on its way from the ingest through the delay buffer to the relay.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace tv {

struct Packet {
    SharedBytes data;                 // the RTMP message body, shared, never copied
    double timestamp = 0.0;           // arrival, monotonic seconds; 0 lets the buffer stamp it
    std::string media_type;           // "video" or "audio", set when queued
    std::optional<int64_t> pts;       // RTMP timestamp, milliseconds
    std::optional<int64_t> dts;       // kept for the record; nothing reads it
    bool keyframe = false;            // kept for the record; nothing reads it
    bool metadata = false;            // an onMetaData body travelling with the video
    // Place in its queue's arrival order, from 1 (set when queued): who receives a queue's
    // packets can tell a packet that follows on from one after a gap.
    uint64_t seq = 0;
    // Handed out at once during a build-up, before its release (set by its queue).
    bool passed = false;
    // Reached the destination once (a relay session's socket took it). Written and read on the
    // service loop only: a frame sent again afterwards, or left out, is counted as neither sent
    // for the first time nor lost.
    bool delivered = false;

    size_t size() const { return data ? data->size() : 0; }
};

// Packets are shared: the one passed through during a build-up is the one released later.
using PacketPtr = std::shared_ptr<Packet>;

}  // namespace tv
