// Frames of one stream released by its delay buffer while its relay session cannot take them
// (opening, renewal, headers not yet sent): kept in release order and sent once the session is
// ready. Bounded by span and bytes; beyond that the oldest go, and are counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "delay/packet.h"

namespace tv::routing {

enum class FrameKind { video, audio, metadata };

struct HeldFrame {
    PacketPtr packet;
    FrameKind kind = FrameKind::video;
};

class HeldMedia {
public:
    static constexpr double kMaxSpanSeconds = 10.0;
    static constexpr size_t kMaxBytes = 64 * 1024 * 1024;

    explicit HeldMedia(double max_span_seconds = kMaxSpanSeconds, size_t max_bytes = kMaxBytes)
        : max_span_(max_span_seconds), max_bytes_(max_bytes) {}

    // Appends at the back; returns how many of the oldest frames it pushed out.
    size_t push(HeldFrame frame);
    // Puts a frame that could not be sent back in front, so it goes first next time.
    void push_front(HeldFrame frame);
    // The oldest frame; false when empty.
    bool pop(HeldFrame& out);

    bool empty() const { return frames_.empty(); }
    size_t size() const { return frames_.size(); }
    size_t bytes() const { return bytes_; }
    // Frames pushed out by the bounds since this queue was made.
    uint64_t dropped() const { return dropped_; }

    // A drain of this queue is under way (one at a time).
    bool draining = false;
    // Frames the drain took out and is writing now: back in front if the write fails.
    size_t sending = 0;

private:
    double span() const;

    double max_span_;
    size_t max_bytes_;
    std::deque<HeldFrame> frames_;
    size_t bytes_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace tv::routing
