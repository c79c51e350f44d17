#include "routing/timeline.h"

#include <algorithm>
#include <cmath>

namespace tv::routing {

int64_t SessionTimeline::next_video(int64_t cts) const {
    int64_t at = 0;
    if (last_video_) at = std::max(at, *last_video_ + step_video_);
    // The first picture after the cut is shown after every picture shown before it.
    if (shown_) at = std::max(at, *shown_ + step_video_ - cts);
    return at;
}

double SessionTimeline::frame_ms() const {
    if (intervals_.empty()) return static_cast<double>(step_video_);
    int64_t sum = 0;
    for (const int64_t i : intervals_) sum += i;
    return static_cast<double>(sum) / static_cast<double>(intervals_.size());
}

bool SessionTimeline::begin_segment(int64_t key_pts, int64_t key_cts) {
    if (!anchor_ && !last_video_ && !last_audio_) {
        anchor_ = key_pts;
        return true;
    }
    // Always joined on, forwards too: a player takes the timeline as the pace to show it at.
    int64_t at = last_audio_ ? *last_audio_ + 1 + kLeadMs : 0;
    if (last_video_) {
        // Whole frames after the last video, so the video stays on its frame grid (a decoder
        // that reads it at its frame rate would otherwise see two frames in one slot).
        int64_t need = std::max(at, *last_video_ + 1);
        if (shown_) need = std::max(need, *shown_ + 1 - key_cts);
        const double frame = std::max(1.0, frame_ms());
        double frames = std::max(1.0, std::ceil(static_cast<double>(need - *last_video_) / frame));
        at = *last_video_ + std::llround(frames * frame);
        while (at < need) at = *last_video_ + std::llround(++frames * frame);
    }
    anchor_ = key_pts - at;
    joined_ = true;  // the step to the key frame is no frame interval
    return false;
}

Rebased SessionTimeline::rebase(bool video, std::optional<int64_t> pts, double now, int64_t cts) {
    Rebased r;
    int64_t ts;
    if (pts) {
        if (!anchor_) {
            anchor_ = *pts;
            r.anchored = true;
        }
        ts = std::max<int64_t>(0, *pts - *anchor_);
    } else {
        if (!started_at_) started_at_ = now;
        ts = std::max<int64_t>(0, static_cast<int64_t>((now - *started_at_) * 1000.0));
    }
    std::optional<int64_t>& last = video ? last_video_ : last_audio_;
    int64_t& step = video ? step_video_ : step_audio_;
    r.last = last.value_or(-1);
    if (last && ts > *last) step = std::min<int64_t>(ts - *last, 100);
    // Lead audio: a key frame's audio from just before it, at the session's start (where the key
    // frame is 0). Moving the shared anchor for it would put the video off its cadence.
    const bool lead = !video && pts && last && *pts - *anchor_ <= *last && *last - (*pts - *anchor_) <= kLeadMs;
    // Video may repeat a decode time (as some encoders send it); audio never does.
    const bool back = last && (video ? ts < *last : ts <= *last);
    if (lead) {
        ts = *last + 1;
    } else if (back) {
        const int64_t moved = video ? next_video(cts) : *last + step;
        if (pts) {
            anchor_ = *pts - moved;
        } else {
            started_at_ = now - static_cast<double>(moved) / 1000.0;
        }
        r.regressed_from = ts;
        ts = moved;
    }
    last = ts;
    if (video) {
        if (!joined_ && !back && r.last >= 0 && ts > r.last) {
            intervals_.push_back(ts - r.last);
            if (intervals_.size() > kFrameWindow) intervals_.pop_front();
        }
        joined_ = false;
        shown_ = std::max(shown_.value_or(ts + cts), ts + cts);
    }
    r.ts = ts;
    return r;
}

int64_t SessionTimeline::header_timestamp(std::optional<int64_t> pts, double now) const {
    if (pts) return anchor_ ? std::max<int64_t>(0, *pts - *anchor_) : 0;
    if (!started_at_) return 0;
    return std::max<int64_t>(0, static_cast<int64_t>((now - *started_at_) * 1000.0));
}

int64_t SessionTimeline::data_timestamp(std::optional<int64_t> pts) const {
    int64_t ts = 0;
    if (pts && anchor_) ts = std::max<int64_t>(0, *pts - *anchor_);
    if (last_video_) ts = std::max(ts, *last_video_);
    return ts;
}

void SessionTimeline::restart(double now) {
    anchor_.reset();
    last_video_.reset();
    last_audio_.reset();
    shown_.reset();
    intervals_.clear();
    joined_ = false;
    step_video_ = 1;
    step_audio_ = 1;
    started_at_ = now;
}

}  // namespace tv::routing
