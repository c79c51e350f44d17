// Keeps a peer from flooding the log with one line: the first few occurrences are logged, the
// rest only counted, and the count is reported at most once per interval and at the end.
#pragma once

#include <chrono>
#include <cstdint>

namespace tv {

class RepeatLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatLimiter(uint64_t burst = 5, Clock::duration interval = std::chrono::seconds(30))
        : burst_(burst), interval_(interval) {}

    // Whether this occurrence is to be logged; otherwise it is counted.
    bool allow() {
        if (seen_ < burst_) {
            ++seen_;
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
    uint64_t burst_;
    Clock::duration interval_;
    uint64_t seen_ = 0;
    uint64_t suppressed_ = 0;
    Clock::time_point last_report_ = Clock::now();
};

}  // namespace tv
