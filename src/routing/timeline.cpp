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
    if (interval_count_ == 0) return static_cast<double>(step_video_);
    return static_cast<double>(interval_sum_) / static_cast<double>(interval_count_);
}

namespace {

// The frame rate a source's mean interval stands for: a common rate when the mean is as close to
// it as so few intervals can tell (integer rates first: most encoders send them), else none.
std::optional<double> common_frame_ms(double mean, int64_t count) {
    static constexpr double kIntegerRates[] = {24, 25, 30, 48, 50, 60, 72, 90, 100, 120, 144};
    static constexpr double kNtscRates[] = {24, 30, 48, 60, 120};
    // The mean of n intervals between millisecond timestamps is off by up to 1/n ms.
    const double tolerance = 1.0 / static_cast<double>(count) + 0.002;
    for (const double r : kIntegerRates) {
        if (std::abs(mean - 1000.0 / r) <= tolerance) return 1000.0 / r;
    }
    for (const double r : kNtscRates) {
        if (std::abs(mean - 1001.0 / r) <= tolerance) return 1001.0 / r;
    }
    return std::nullopt;
}

}  // namespace

int64_t SessionTimeline::on_grid(int64_t pts, int64_t need) const {
    // Without a first anchor (timestamps from the clock) or a known rate, the last video frame is
    // the grid.
    if (!origin_ || interval_count_ < 2) {
        const double frame = std::max(1.0, frame_ms());
        const int64_t base = last_video_.value_or(0);
        double frames = std::max(1.0, std::ceil(static_cast<double>(need - base) / frame));
        int64_t at = base + std::llround(frames * frame);
        while (at < need) at = base + std::llround(++frames * frame);
        return at;
    }
    const int64_t base = pts - *origin_;
    const double mean = frame_ms();
    const std::optional<double> common = common_frame_ms(mean, interval_count_);
    // The encoder rounds each frame's time to the millisecond; a move by a span that is whole
    // both in frames and in milliseconds (3 frames at 30 or 60 a second) keeps every timestamp
    // exactly where the encoder's own would be, which is what decoders estimate the rate from.
    int64_t period = 0;
    if (common) {
        for (int frames = 1; frames <= 8 && period == 0; ++frames) {
            const double span = frames * *common;
            if (std::abs(span - std::round(span)) < 1e-6) period = std::llround(span);
        }
    }
    if (period > 0) {
        const auto k = static_cast<int64_t>(std::ceil(static_cast<double>(need - base) / static_cast<double>(period)));
        return base + k * period;
    }
    const double frame = std::max(1.0, common.value_or(mean));
    double frames = std::ceil(static_cast<double>(need - base) / frame);
    int64_t at = base + std::llround(frames * frame);
    while (at < need) at = base + std::llround(++frames * frame);
    return at;
}

bool SessionTimeline::begin_segment(int64_t key_pts, int64_t key_cts) {
    if (!anchor_ && !last_video_ && !last_audio_) {
        anchor_ = key_pts;
        origin_ = key_pts;
        return true;
    }
    // Always joined on, forwards too: a player takes the timeline as the pace to show it at.
    int64_t at = last_audio_ ? *last_audio_ + 1 + kLeadMs : 0;
    if (last_video_) {
        int64_t need = std::max(at, *last_video_ + 1);
        if (shown_) need = std::max(need, *shown_ + 1 - key_cts);
        at = on_grid(key_pts, need);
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
            if (!origin_) origin_ = *pts;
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
        const int64_t moved = !video ? *last + step : pts ? on_grid(*pts, next_video(cts)) : next_video(cts);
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
        if (!joined_ && !back && r.last >= 0 && ts > r.last && ts - r.last <= 100) {
            interval_sum_ += ts - r.last;
            ++interval_count_;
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
    origin_.reset();
    shown_.reset();
    joined_ = false;
    step_video_ = 1;
    step_audio_ = 1;
    started_at_ = now;
}

}  // namespace tv::routing
