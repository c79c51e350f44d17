// The rate a stream is sent at, on the clock: what a destination's unacknowledged bytes are worth.
#include <gtest/gtest.h>

#include "routing/send_rate.h"

namespace tv::routing {
namespace {

// `bytes` every 10 ms from `from` for `seconds`.
void send_steadily(SendRate& rate, double from, double seconds, size_t bytes) {
    for (double t = from; t < from + seconds; t += 0.01) rate.add(t, bytes);
}

TEST(SendRate, FollowsTheClockThroughPausesAndChanges) {
    SendRate rate;
    EXPECT_FALSE(rate.bytes_per_ms());
    send_steadily(rate, 100.0, 0.5, 500);
    EXPECT_FALSE(rate.bytes_per_ms()) << "too short to tell";
    send_steadily(rate, 100.5, 11.0, 500);  // 50 bytes per ms
    ASSERT_TRUE(rate.bytes_per_ms());
    EXPECT_NEAR(*rate.bytes_per_ms(), 50.0, 1.0);
    // A renewal sends nothing for 20 s: the pause does not thin the rate.
    send_steadily(rate, 131.5, 0.3, 500);
    EXPECT_NEAR(*rate.bytes_per_ms(), 50.0, 1.0);
    send_steadily(rate, 131.8, 3.0, 500);
    EXPECT_NEAR(*rate.bytes_per_ms(), 50.0, 1.0);
    // A lower bitrate shows within a window.
    send_steadily(rate, 134.8, 12.0, 100);
    EXPECT_NEAR(*rate.bytes_per_ms(), 10.0, 0.5);
}

}  // namespace
}  // namespace tv::routing
