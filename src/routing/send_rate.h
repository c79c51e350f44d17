// How fast a stream's sessions send, in bytes per ms of the clock: what the bytes a destination
// has not acknowledged yet are worth in time. Taken on the clock, never over the media's own
// timestamps, which an encoder may jump ahead or back at will.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tv::routing {

class SendRate {
public:
    // A window closes after this many seconds of sending; its rate stands until the next closes.
    static constexpr double kWindowSeconds = 5.0;
    // A pause this long (a renewal, an encoder that stopped sending) starts a new window, so the
    // time nothing went out does not thin the rate.
    static constexpr double kPauseSeconds = 2.0;
    // A window shorter than this is too short to tell a rate (a burst after a pause).
    static constexpr double kShortestSeconds = 1.0;

    // `bytes` went out at `now` (monotonic seconds).
    void add(double now, size_t bytes) {
        if (!last_ || now - *last_ > kPauseSeconds || now < *last_) {
            start_ = now;
            bytes_ = 0;
        }
        last_ = now;
        bytes_ += bytes;
        if (now - start_ >= kWindowSeconds) {
            closed_ = static_cast<double>(bytes_) / ((now - start_) * 1000.0);
            start_ = now;
            bytes_ = 0;
        }
    }

    // Bytes per ms: the open window's once it is long enough, else the last closed one's; none
    // before the first second of sending.
    std::optional<double> bytes_per_ms() const {
        if (last_ && *last_ - start_ >= kShortestSeconds && bytes_ > 0)
            return static_cast<double>(bytes_) / ((*last_ - start_) * 1000.0);
        return closed_;
    }

private:
    std::optional<double> last_;
    double start_ = 0.0;
    uint64_t bytes_ = 0;
    std::optional<double> closed_;
};

}  // namespace tv::routing
