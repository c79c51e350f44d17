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

    size_t size() const { return data ? data->size() : 0; }
};

// Packets are shared: the one passed through during a build-up is the one released later.
using PacketPtr = std::shared_ptr<Packet>;

}  // namespace tv
