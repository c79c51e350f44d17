/*
 * Running byte and extra-frame totals are adjusted wherever a frame enters or leaves the deque, so
 * the bounds are checked without a rescan.
 */
#include "routing/held_media.h"

namespace tv::routing {

namespace {

size_t size_of(const HeldFrame& f) { return f.packet ? f.packet->size() : 0; }

}  // namespace

// Relies on held_at rising from front to back: 3.0 and 14.5 give 11.5, over the default 10, so
// push drops the front.
double HeldMedia::span() const {
    if (frames_.size() < 2) return 0.0;
    return frames_.back().held_at - frames_.front().held_at;
}

size_t HeldMedia::push(HeldFrame frame, std::vector<HeldFrame>* out) {
    bytes_ += size_of(frame);
    if (frame.extra) ++extra_;
    frames_.push_back(std::move(frame));
    size_t pushed_out = 0;
    // The newest frame always stays, even when it alone is over the bound.
    while (frames_.size() > 1 && (bytes_ > max_bytes_ || span() > max_span_)) {
        // Must come before the move below, which would leave no packet to measure.
        bytes_ -= size_of(frames_.front());
        if (frames_.front().extra) {
            --extra_;
        } else if (!frames_.front().early && !(frames_.front().packet && frames_.front().packet->delivered)) {
            ++pushed_out;
        }
        if (out) out->push_back(std::move(frames_.front()));
        frames_.pop_front();
    }
    dropped_ += pushed_out;
    return pushed_out;
}

// Applies no bounds, so the queue can stay over them until the next push.
void HeldMedia::push_front(HeldFrame frame) {
    bytes_ += size_of(frame);
    if (frame.extra) ++extra_;
    frames_.push_front(std::move(frame));
}

bool HeldMedia::pop(HeldFrame& out) {
    if (frames_.empty()) return false;
    out = std::move(frames_.front());
    frames_.pop_front();
    bytes_ -= size_of(out);
    if (out.extra) --extra_;
    return true;
}

}  // namespace tv::routing
