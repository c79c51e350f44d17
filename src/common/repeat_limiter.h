// Keeps a peer from flooding the log: a burst of occurrences is logged, then one more for every
// interval / burst that passes; the rest are only counted, and the count is reported at most once
// per interval and at the end.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tv {

class RepeatLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatLimiter(uint64_t burst = 5, Clock::duration interval = std::chrono::seconds(30),
                           Clock::time_point now = Clock::now())
        : burst_(std::max<uint64_t>(burst, 1)), interval_(interval), tokens_(burst_), refilled_(now), last_report_(now) {}

    // Whether this occurrence is to be logged; otherwise it is counted.
    bool allow(Clock::time_point now = Clock::now()) {
        refill(now);
        if (tokens_ > 0) {
            --tokens_;
            return true;
        }
        ++suppressed_;
        return false;
    }

    // The count held back, when a report is due (an interval since the last one), else 0.
    uint64_t due_report(Clock::time_point now = Clock::now()) {
        if (suppressed_ == 0 || now - last_report_ < interval_) return 0;
        last_report_ = now;
        return take();
    }

    // The count held back so far (for a closing report); resets it.
    uint64_t take() {
        const uint64_t n = suppressed_;
        suppressed_ = 0;
        return n;
    }

private:
    // One token back per interval / burst, never more than the burst.
    void refill(Clock::time_point now) {
        if (tokens_ >= burst_ || now <= refilled_) return;
        const auto step = interval_ / static_cast<Clock::rep>(burst_);
        if (step <= Clock::duration::zero()) {
            tokens_ = burst_;
            refilled_ = now;
            return;
        }
        const auto earned = static_cast<uint64_t>((now - refilled_) / step);
        if (earned == 0) return;
        tokens_ = std::min(burst_, tokens_ + earned);
        refilled_ = tokens_ == burst_ ? now : refilled_ + step * static_cast<Clock::rep>(earned);
    }

    uint64_t burst_;
    Clock::duration interval_;
    uint64_t tokens_;
    Clock::time_point refilled_;
    uint64_t suppressed_ = 0;
    Clock::time_point last_report_;
};

}  // namespace tv
