// Frames of one stream released by its delay buffer while its relay session cannot take them
// (opening, renewal, or a socket slower than the stream): kept in release order and sent once
// the session takes them. Bounded by how long the oldest has waited and by bytes; beyond that
// the oldest go, and are counted. A burst released at once (a delay decrease) has waited no time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "delay/packet.h"

namespace tv::routing {

enum class FrameKind { video, audio, metadata };

struct HeadersInForce;

struct HeldFrame {
    HeldFrame() = default;
    HeldFrame(PacketPtr p, FrameKind k) : packet(std::move(p)), kind(k) {}

    PacketPtr packet;
    FrameKind kind = FrameKind::video;
    double held_at = 0.0;  // monotonic seconds: when it began to wait
    // Sent before (again at a renewal) or a stored header opening a session: the destination
    // counts it, the loss figures do not.
    bool extra = false;
    // Handed out during a build-up ahead of its release (it is released again later): not lost
    // when a session leaves it out.
    bool early = false;
    // A stored header sent ahead of a session's first key frame (not kept for a replay).
    bool opening = false;
    // For a key frame a session sent: what was in force for it.
    std::shared_ptr<const HeadersInForce> headers;
    // The first frame of a segment a session sends (its start, or after a cut): the media time
    // and composition offset of the segment's key frame, which the session timeline joins on.
    std::optional<std::pair<int64_t, int64_t>> segment;
};

class HeldMedia {
public:
    static constexpr double kMaxSpanSeconds = 10.0;
    static constexpr size_t kMaxBytes = 64 * 1024 * 1024;

    explicit HeldMedia(double max_span_seconds = kMaxSpanSeconds, size_t max_bytes = kMaxBytes)
        : max_span_(max_span_seconds), max_bytes_(max_bytes) {}

    // Appends at the back; returns how many of the oldest frames it pushed out (extra, early and
    // already delivered frames pushed out are not counted). The pushed-out frames go to `out` when given.
    size_t push(HeldFrame frame, std::vector<HeldFrame>* out = nullptr);
    // Puts a frame that could not be sent back in front, so it goes first next time.
    void push_front(HeldFrame frame);
    // The oldest frame; false when empty.
    bool pop(HeldFrame& out);

    bool empty() const { return frames_.empty(); }
    // The i-th oldest frame (i < size()).
    const HeldFrame& at(size_t i) const { return frames_[i]; }
    size_t size() const { return frames_.size(); }
    size_t bytes() const { return bytes_; }
    // Frames that are not extra: released by the delay and not yet sent.
    size_t waiting() const { return frames_.size() - extra_; }
    // Frames pushed out by the bounds since this queue was made.
    uint64_t dropped() const { return dropped_; }

private:
    double span() const;

    double max_span_;
    size_t max_bytes_;
    std::deque<HeldFrame> frames_;
    size_t bytes_ = 0;
    size_t extra_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace tv::routing
