// The loss percentage and the status reply laid out from a snapshot of the media path.
#include <gtest/gtest.h>

#include <vector>

#include "control/status.h"

namespace tv::control {
namespace {

using routing::FiguresScope;
using routing::RelayState;
using routing::StatusSnapshot;
using routing::StreamFigures;

TEST(LossPct, RoundsHalfToEvenAndStaysWithinWhatWasReceived) {
    // The loss is (dropped + not_forwarded) / received in percent, to one decimal. Exact halves
    // show the rounding: 1/16 is 6.25 and gives 6.2, 3/16 is 18.75 and gives 18.8, 1/400 is 0.25
    // and gives 0.2. With nothing received the answer is 0.0, even with 5 dropped, so there is no
    // division by zero.
    struct Case {
        uint64_t dropped, not_forwarded, received;
        double want;
    } cases[] = {{1, 0, 16, 6.2},  {0, 3, 16, 18.8}, {1, 0, 3, 33.3},   {2, 0, 3, 66.7},  {7, 0, 400, 1.8},
                 {0, 1, 400, 0.2}, {10, 0, 990, 1.0}, {100, 50, 200, 75.0}, {5, 0, 0, 0.0},  {0, 0, 7, 0.0},
                 // More lost than received (a count that lags the other) never shows above 100 %.
                 {300, 9000, 100, 100.0}};
    for (const auto& c : cases) {
        StreamFigures f;
        f.dropped = c.dropped;
        f.not_forwarded = c.not_forwarded;
        f.received = c.received;
        // Compared exactly, without a tolerance: the rounded result must be the same double as the
        // literal.
        EXPECT_EQ(f.loss_pct(), c.want) << c.dropped << "+" << c.not_forwarded << "/" << c.received;
    }
}

// Relies on ordered_json iterating in insertion order; a plain json object would give the keys
// sorted and hide a change of order.
std::vector<std::string> keys_of(const ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// The expected key list is put together from parts: head, the forwarding keys if every session is
// open, tail, then the failure keys. That makes 29 + 3 = 32 keys when idle, 37 while forwarding
// and 35 while failing.
TEST(StatusReply, KeysInOrderAndForwardingFiguresExactlyWhileForwarding) {
    const std::vector<std::string> head = {
        "is_connected",   "is_running",      "mode",           "overlay_mode",     "target_delay_ms",
        "current_delay_ms", "is_building",   "packets_received", "packets_sent",   "packets_dropped",
        "packets_lost_total", "forward_gap_packets", "packet_loss_pct", "bytes_received", "bytes_sent",
        "video_frames",   "audio_frames",    "buffer_duration_ms", "start_time",     "uptime_seconds",
        "version",        "update_available", "is_forwarding",  "twitch_server",    "forward_server",
        "use_custom_rtmp", "has_stream_key",  "active_streams", "overlay"};
    // Three of these names also occur in the failing case, but there they follow the relay and
    // start with last_connection_error. Both the place and the order differ, so the two lists
    // can't be shared.
    const std::vector<std::string> forwarding = {"is_reconnecting", "reconnect_attempts", "last_connection_error",
                                                 "forward_packets_sent", "forward_bytes_sent"};
    const std::vector<std::string> tail = {"encoder_url", "figures", "relay"};
    struct Case {
        const char* name;
        // Kept apart because one open session is not enough: is_forwarding follows all_open, and
        // the mixed cases below have only any_open set.
        bool any_open, all_open;
        RelayState worst;
        std::vector<std::string> after_tail;  // failure keys, after the relay
    } cases[] = {
        {"no session", false, false, RelayState::connecting, {}},
        {"every session open", true, true, RelayState::forwarding, {}},
        // Two streams: one forwards, the other's destination refuses it. Not forwarding, so no
        // forwarding figures; the failing one's error is told.
        {"one open, one failing", true, false, RelayState::failing, {"last_connection_error", "is_reconnecting", "reconnect_attempts"}},
        {"one open, one connecting", true, false, RelayState::connecting, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatusSnapshot media;
        media.any_relay_connected = c.any_open;
        media.is_forwarding = c.all_open;
        // Set in every case, so a missing forward_packets_sent is due to the sessions' state and
        // not to a count of zero.
        media.figures.forwarded = 7;
        media.relay.state = c.worst;
        // The error and retry values are filled in for the failing case alone; the others keep the
        // snapshot's defaults.
        if (c.worst == RelayState::failing) {
            media.relay.error = "Connection refused";
            media.is_reconnecting = true;
            media.reconnect_attempts = 3;
        }
        std::vector<std::string> want = head;
        if (c.all_open) want.insert(want.end(), forwarding.begin(), forwarding.end());
        want.insert(want.end(), tail.begin(), tail.end());
        want.insert(want.end(), c.after_tail.begin(), c.after_tail.end());
        // The last argument is the current time in seconds, on the same clock as the snapshot's
        // since and ended_at.
        const ordered_json reply = status_reply(media, ServiceStatus{}, 100.0);
        EXPECT_EQ(keys_of(reply), want);
        EXPECT_EQ(reply["is_forwarding"], c.all_open);
        EXPECT_EQ(reply.contains("forward_packets_sent"), reply["is_forwarding"].get<bool>());
        if (c.all_open) {
            EXPECT_EQ(reply["forward_packets_sent"], 7);
        }
        if (c.worst == RelayState::failing) {
            EXPECT_EQ(reply["last_connection_error"], "Connection refused");
        }
    }
}

// One snapshot is laid out twice, as a live run and as an ended one. Only the uptime and the scope
// name may differ between the two replies.
TEST(StatusReply, TheRunsFiguresAddUpAndItsTimeStopsWhenItEnds) {
    StatusSnapshot media;
    // Lost is dropped plus not_forwarded, 10 + 40 = 50, and 50 of 1000 received is 5.0 %. Counting
    // repeated or skipped as well would break both checks.
    media.figures.received = 1000;
    media.figures.released = 900;
    media.figures.dropped = 10;
    media.figures.not_forwarded = 40;
    // Sent a second time, and thrown away by a skip to live: figures of their own, not lost.
    media.figures.repeated = 70;
    media.figures.skipped = 25;
    media.since = 50.0;
    struct Case {
        FiguresScope scope;
        std::optional<double> ended_at;
        // A live run counts up to now, 100 - 50 = 50 seconds; an ended one stops at its end, 80 -
        // 50 = 30.
        double want_uptime;
    } cases[] = {{FiguresScope::live, std::nullopt, 50.0}, {FiguresScope::ended, 80.0, 30.0}};
    for (const auto& c : cases) {
        // The snapshot is reused, so scope and end time are both rewritten on each pass.
        media.scope = c.scope;
        media.ended_at = c.ended_at;
        const ordered_json reply = status_reply(media, ServiceStatus{}, 100.0);
        EXPECT_EQ(reply["uptime_seconds"].get<double>(), c.want_uptime);
        EXPECT_EQ(reply["packets_lost_total"], 50);
        // Checks the reply against itself: the total must equal the sum of the parts it shows. No
        // gap is set up here, so that part adds nothing to the 50.
        EXPECT_EQ(reply["packets_lost_total"].get<int64_t>(),
                  reply["packets_dropped"].get<int64_t>() + reply["figures"]["not_forwarded"].get<int64_t>() +
                      reply["forward_gap_packets"].get<int64_t>());
        EXPECT_EQ(reply["packet_loss_pct"], 5.0);
        EXPECT_EQ(reply["figures"]["repeated"], 70);
        EXPECT_EQ(reply["figures"]["skipped"], 25);
        EXPECT_EQ(reply["figures"]["scope"], routing::scope_name(c.scope));
    }
    // Before any run: nothing counts.
    const ordered_json none = status_reply(StatusSnapshot{}, ServiceStatus{}, 100.0);
    // With no start time the uptime must be 0, not the 100 seconds since the clock's zero.
    EXPECT_EQ(none["uptime_seconds"], 0);
    EXPECT_TRUE(none["start_time"].is_null());
}

// The encoder is connected but is_forwarding keeps its default of false, so the retry keys can
// only come from the failing state.
TEST(StatusReply, AFailingDestinationIsReportedWithItsReasonAndNextAttempt) {
    StatusSnapshot media;
    media.connected = true;
    media.is_reconnecting = true;
    media.reconnect_attempts = 2;
    media.relay.state = RelayState::failing;
    media.relay.error = "Connection refused";
    media.relay.next_attempt_in_s = 3.5;
    media.relay.attempts = 2;
    const ordered_json reply = status_reply(media, ServiceStatus{}, 0.0);
    EXPECT_FALSE(reply["is_forwarding"].get<bool>());
    EXPECT_EQ(reply["relay"]["state"], "failing");
    EXPECT_EQ(reply["relay"]["error"], "Connection refused");
    // Seconds still to wait, not a point in time, so the value passes through unchanged.
    EXPECT_EQ(reply["relay"]["next_attempt_in_s"], 3.5);
    // The same text appears twice, inside the relay object and at the top level, and the two must
    // agree.
    EXPECT_EQ(reply["last_connection_error"], "Connection refused");
    EXPECT_EQ(reply["is_reconnecting"], true);
    EXPECT_EQ(reply["reconnect_attempts"], 2);
}

}  // namespace
}  // namespace tv::control
