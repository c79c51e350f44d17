// Percentages, counter coercion and the loss state that one status request moves on.
#include <gtest/gtest.h>

#include "common/log.h"
#include "control/status.h"

namespace tv::control {
namespace {

TEST(Pct, RoundsTheExactProductHalfToEven) {
    struct Case {
        int64_t n, d;
        double want;
    } cases[] = {{1, 16, 6.2}, {3, 16, 18.8}, {1, 3, 33.3},  {2, 3, 66.7},   {7, 400, 1.8},  {1, 400, 0.2},
                 {1, 80, 1.2}, {3, 80, 3.8},  {10, 990, 1.0}, {150, 200, 75.0}, {5, 0, 0.0},   {5, -1, 0.0},
                 {0, 7, 0.0},  {300, 100, 300.0}};
    for (const auto& c : cases) EXPECT_EQ(pct(c.n, c.d), c.want) << c.n << "/" << c.d;
}

TEST(SafeIntConversion, IntegersPassOthersAreCoercedOrZero) {
    tv::log::set_level(spdlog::level::debug);
    tv::log::Capture capture;
    struct Case {
        ordered_json value;
        int64_t want;
        const char* line;  // the debug line, or nullptr for none
    } cases[] = {
        {12, 12, nullptr},
        {true, 1, nullptr},
        {12.9, 12, "Coerced relay.packets_sent stat to int: raw=12.9 (type=float), coerced=12"},
        {" 7 ", 7, "Coerced relay.packets_sent stat to int: raw= 7  (type=str), coerced=7"},
        {"-3", -3, "coerced=-3"},
        {nullptr, 0, "Unexpected relay.packets_sent stat value: None (type=NoneType), defaulting to 0"},
        {"abc", 0, "Unexpected relay.packets_sent stat value: abc (type=str), defaulting to 0"},
        {"1.5", 0, "defaulting to 0"},
    };
    for (const auto& c : cases) {
        capture.clear();
        EXPECT_EQ(_safe_int_conversion(c.value, "relay.packets_sent"), c.want) << c.value.dump();
        if (c.line) {
            EXPECT_TRUE(capture.contains(c.line)) << c.value.dump();
        } else {
            EXPECT_TRUE(capture.lines().empty()) << c.value.dump();
        }
    }
    tv::log::set_level(spdlog::level::info);
}

// A run of status requests: each row is what the buffers and relays show at that request.
TEST(LossState, IntervalsAgainstTheSample) {
    tv::log::Capture capture;
    std::optional<ordered_json> sample;
    int64_t gap_total = 0;
    struct Row {
        int64_t sent, dropped, received;
        bool relay_connected;
        int64_t relay_sent;
        double want_pct;
        int64_t want_lost, want_gap_total;
    } rows[] = {
        {0, 0, 0, false, 0, 0.0, 0, 0},           // idle
        {100, 0, 100, true, 100, 0.0, 0, 0},      // first sample only
        {300, 0, 300, true, 250, 25.0, 50, 50},   // 200 released, 150 sent: 50 lost
        {500, 0, 500, true, 460, 10.0, 50, 50},   // 200 released, 210 sent: capped, nothing added
        {600, 0, 600, true, 540, 20.0, 70, 70},   // 100 released, 80 sent
        {600, 6, 606, true, 540, 11.7, 76, 70},   // nothing released: total stays; drops count
        {700, 6, 706, false, 0, 0.8, 6, 0},       // relay gone (reconnecting): state cleared
    };
    for (const auto& r : rows) {
        LossInputs in{r.sent, r.dropped, r.received, 0, r.relay_connected, r.relay_sent};
        LossFigures out = update_loss_state(in, sample, gap_total);
        SCOPED_TRACE(r.sent);
        EXPECT_EQ(out.packet_loss_pct, r.want_pct);
        EXPECT_EQ(out.total_packets_lost, r.want_lost);
        EXPECT_EQ(gap_total, r.want_gap_total);
    }
    EXPECT_FALSE(sample.has_value());
    EXPECT_TRUE(capture.contains(
        "Relay delta ahead of buffer delta (relay_delta=210, buf_delta=200); capping for loss math."));
}

TEST(LossState, FramesOnTheirWayAtASampleAreNotLost) {
    tv::log::Capture capture;
    std::optional<ordered_json> sample;
    int64_t gap_total = 0;
    struct Row {
        int64_t sent, relay_sent, on_their_way;
        double want_pct;
        int64_t want_gap_total;
    } rows[] = {
        {100, 100, 0, 0.0, 0},   // first sample
        {200, 180, 20, 0.0, 0},  // 20 released frames not yet written: nothing lost
        {300, 300, 0, 0.0, 0},   // they went out: not "ahead of the buffer"
        {400, 360, 40, 0.0, 0},  // 40 held while the session renews
        {500, 470, 0, 21.4, 30}, // 30 of the 140 due pushed out by the hold bounds: lost
    };
    for (const auto& r : rows) {
        LossInputs in{r.sent, 0, r.sent, 0, true, r.relay_sent, r.on_their_way};
        LossFigures out = update_loss_state(in, sample, gap_total);
        SCOPED_TRACE(r.sent);
        EXPECT_EQ(out.packet_loss_pct, r.want_pct);
        EXPECT_EQ(gap_total, r.want_gap_total);
    }
    EXPECT_FALSE(capture.contains("Relay delta ahead of buffer delta"));
}

TEST(LossState, WarmingUpRelayCountsNoGapAndCountersGoingBackClampToZero) {
    tv::log::set_level(spdlog::level::debug);
    tv::log::Capture capture;
    std::optional<ordered_json> sample;
    int64_t gap_total = 0;
    update_loss_state({100, 0, 100, 0, true, 0}, sample, gap_total);  // sample at relay 0
    LossFigures warm = update_loss_state({300, 0, 300, 0, true, 0}, sample, gap_total);
    EXPECT_EQ(gap_total, 0);
    EXPECT_EQ(warm.packet_loss_pct, 0.0);
    EXPECT_EQ((*sample)["buffer"], 300);  // the sample still moves on

    update_loss_state({400, 0, 400, 0, true, 90}, sample, gap_total);  // 100 released, 90 sent
    EXPECT_EQ(gap_total, 10);
    update_loss_state({50, 0, 50, 0, true, 20}, sample, gap_total);  // counters restarted
    EXPECT_EQ(gap_total, 10);
    EXPECT_TRUE(capture.contains(
        "Counter reset detected for interval loss calc (buf_delta=-350, relay_delta=-70); clamping to 0"));
    tv::log::set_level(spdlog::level::info);
}

TEST(LossState, DropsUseTheIngestCountBeforeAnyBufferReceived) {
    std::optional<ordered_json> sample;
    int64_t gap_total = 0;
    EXPECT_EQ(update_loss_state({0, 10, 990, 0, false, 0}, sample, gap_total).packet_loss_pct, 1.0);
    EXPECT_EQ(update_loss_state({0, 1, 0, 400, false, 0}, sample, gap_total).packet_loss_pct, 0.2);
    EXPECT_EQ(update_loss_state({0, 1, 0, 0, false, 0}, sample, gap_total).packet_loss_pct, 0.0);
}

}  // namespace
}  // namespace tv::control
