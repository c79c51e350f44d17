// DelayQueue on a manual clock: release and pruning boundaries, delay changes, build-up and the
// switch, lifecycle counters, callback failures and what the driver waits for next.
#include "delay/delay_queue.h"

#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "delay_test_support.h"

namespace tv {
namespace {

using test::make_packet;
using test::Received;
using test::ring_buffer_messages;
using Lines = std::vector<std::string>;

constexpr double kT0 = 1000.0;

struct QueueFixture {
    explicit QueueFixture(int64_t delay_ms, double window = 180.0)
        : clock(std::make_shared<ManualClock>(kT0)), queue(window, delay_ms, received.callback(), clock) {
        queue.start();
    }
    // Queues `n` packets of `bytes` each, stamped at the clock's time, advancing it `step` s after each.
    std::vector<PacketPtr> feed(int n, size_t bytes = 100, double step = 0.0) {
        std::vector<PacketPtr> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(make_packet(bytes, clock->now(), i));
            EXPECT_TRUE(queue.enqueue_packet(out.back()));
            clock->advance(step);
        }
        return out;
    }

    std::shared_ptr<ManualClock> clock;
    Received received;
    DelayQueue queue;
};

struct ReleaseCase {
    const char* name;
    int64_t delay_ms;
    double age_s;  // head age when drained; negative: stamped in the future
    bool released;
    int64_t applied_ms;
};

TEST(DelayQueueRelease, HeadIsReleasedOnceItsAgeReachesTheDelay) {
    const ReleaseCase cases[] = {
        {"exactly the delay", 500, 0.5, true, 500},
        {"a tenth of a millisecond short", 500, 0.4999, false, 0},
        {"late release truncates the applied delay", 500, 0.5007, true, 500},
        {"live releases a fresh packet", 0, 0.0, true, 0},
        {"live releases an old packet and reports 0", 0, 10.0, true, 0},
        {"live releases a packet stamped in the future", 0, -1.0, true, 0},
        {"delayed holds a packet stamped in the future", 500, -1.0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFixture f(c.delay_ms);
        ASSERT_TRUE(f.queue.enqueue_packet(make_packet(10, kT0)));
        f.clock->set(kT0 + c.age_s);
        f.queue.drain_ready();
        EXPECT_EQ(f.received.size(), c.released ? 1u : 0u);
        EXPECT_EQ(f.queue.applied_delay_ms(), c.applied_ms);
        EXPECT_EQ(f.queue.stats().frames_sent, c.released ? 1u : 0u);
    }
}

TEST(DelayQueueRelease, ZeroTimestampIsStampedWhenQueuedAndAgesFromThere) {
    QueueFixture f(500);
    f.clock->set(1234.5);
    auto p = make_packet(10, 0.0);
    ASSERT_TRUE(f.queue.enqueue_packet(p));
    EXPECT_EQ(p->timestamp, 1234.5);
    f.clock->set(1234.5 + 0.4999);
    f.queue.drain_ready();
    EXPECT_EQ(f.received.size(), 0u);
    f.clock->set(1235.0);
    f.queue.drain_ready();
    EXPECT_EQ(f.received.size(), 1u);
}

TEST(DelayQueueRelease, OneDrainReleasesEverythingDueInOrderAndOnlyTheHeadDecides) {
    QueueFixture f(500);
    auto sent = f.feed(5, 10, 0.1);  // stamped kT0 .. kT0+0.4
    // A packet stamped later than its successor blocks it: only the head is examined.
    auto late = make_packet(10, kT0 + 2.0);
    auto behind = make_packet(10, kT0 + 0.5);
    f.queue.enqueue_packet(late);
    f.queue.enqueue_packet(behind);
    f.clock->set(kT0 + 1.2);
    f.queue.drain_ready();
    EXPECT_EQ(f.received.packets(), sent);
    f.clock->set(kT0 + 2.5);
    f.queue.drain_ready();
    ASSERT_EQ(f.received.size(), 7u);
    EXPECT_EQ(f.received.packets()[5], late);
    EXPECT_EQ(f.received.packets()[6], behind);
}

TEST(DelayQueueRelease, QueueWithoutCallbackStillReleasesAndCounts) {
    auto clock = std::make_shared<ManualClock>(kT0);
    DelayQueue q(180.0, 0, {}, clock);
    q.start();
    q.enqueue_packet(make_packet(10, kT0));
    q.enqueue_packet(make_packet(10, kT0));
    q.drain_ready();
    const auto s = q.stats();
    EXPECT_EQ(s.frames_sent, 2u);
    EXPECT_EQ(s.frames_buffered, 0u);
    EXPECT_EQ(s.bytes_buffered, 0u);
}

TEST(DelayQueuePruning, HeadIsDroppedOnlyWhenStrictlyOlderThanWindowPlusDelay) {
    QueueFixture f(5000);  // window 180.0 s + 5000 ms = 185.0 s
    auto oldest = make_packet(300, kT0);
    f.queue.enqueue_packet(oldest);
    f.clock->set(kT0 + 185.0);
    f.queue.enqueue_packet(make_packet(20, kT0 + 185.0));
    auto s = f.queue.stats();
    EXPECT_EQ(s.frames_dropped, 0u);
    EXPECT_EQ(s.frames_buffered, 2u);
    EXPECT_EQ(s.bytes_buffered, 320u);

    f.clock->set(kT0 + 185.001);
    f.queue.enqueue_packet(make_packet(20, kT0 + 185.001));
    s = f.queue.stats();
    EXPECT_EQ(s.frames_received, 3u);
    EXPECT_EQ(s.frames_dropped, 1u);
    EXPECT_EQ(s.frames_buffered, 2u);
    EXPECT_EQ(s.bytes_buffered, 40u);
    EXPECT_EQ(f.received.size(), 0u);  // dropped packets go to nobody
}

TEST(DelayQueuePruning, RunsOnlyWhenAPacketIsQueued) {
    QueueFixture f(5000);
    f.feed(3);
    f.clock->set(kT0 + 10000.0);
    auto s = f.queue.stats();
    EXPECT_EQ(s.frames_buffered, 3u);
    EXPECT_EQ(s.frames_dropped, 0u);
}

TEST(DelayQueuePruning, StalePacketIsCountedReceivedAndDroppedButStillPassedThroughDuringBuildUp) {
    QueueFixture f(0);
    f.queue.set_delay_ms(1000);
    auto stale = make_packet(10, kT0 - 500.0);
    EXPECT_TRUE(f.queue.enqueue_packet(stale));
    const auto s = f.queue.stats();
    EXPECT_EQ(s.frames_received, 1u);
    EXPECT_EQ(s.frames_dropped, 1u);
    EXPECT_EQ(s.frames_buffered, 0u);
    EXPECT_EQ(s.bytes_buffered, 0u);
    ASSERT_EQ(f.received.size(), 1u);
    EXPECT_EQ(f.received.packets()[0], stale);
}

TEST(DelayQueueBuildUp, LiveToDelayedPassesThroughThenReleasesTheBuildUpPeriodAgain) {
    QueueFixture f(0);
    log::Capture cap;
    f.queue.set_delay_ms(500);
    auto sent = f.feed(3, 10, 0.1);  // kT0, kT0+0.1, kT0+0.2; clock ends at kT0+0.3
    EXPECT_EQ(f.received.packets(), sent);  // each handed over at once
    f.clock->set(kT0 + 10.0);
    f.queue.drain_ready();                  // nothing leaves by age while building
    EXPECT_EQ(f.received.size(), 3u);
    EXPECT_EQ(f.queue.delay_ms(), 0);
    EXPECT_TRUE(f.queue.stats().is_building);

    EXPECT_FALSE(f.queue.check_transition(kT0 + 0.4999));
    EXPECT_TRUE(f.queue.check_transition(kT0 + 0.5));
    f.clock->set(kT0 + 0.5);
    f.queue.execute_transition(kT0 + 0.5);
    EXPECT_EQ(f.queue.delay_ms(), 500);
    EXPECT_FALSE(f.queue.is_buffering());
    f.queue.drain_ready();
    EXPECT_EQ(f.received.size(), 4u);  // the first packet, exactly 500 ms old
    f.clock->set(kT0 + 0.7);
    f.queue.drain_ready();
    auto got = f.received.packets();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(std::vector<PacketPtr>(got.begin() + 3, got.end()), sent);  // the same objects again
    EXPECT_EQ(f.queue.stats().frames_sent, 3u);
    EXPECT_EQ(ring_buffer_messages(cap),
              (Lines{"Building delay: will switch from 0ms to 500ms in 500ms",
                     "Delay buffer ready: switching to 500ms delay (removed 0 already-sent frames)"}));
}

TEST(DelayQueueBuildUp, SwitchComesWhenTheDifferenceHasElapsedFromTheLastWrite) {
    QueueFixture f(250);
    f.queue.set_delay_ms(1000);  // 750 ms to build, from kT0
    EXPECT_EQ(f.queue.stats().delay_ms, 250);
    EXPECT_FALSE(f.queue.check_transition(kT0 + 0.7499));
    EXPECT_TRUE(f.queue.check_transition(kT0 + 0.75));

    // The same target written again 250 ms later starts the wait over.
    log::Capture cap;
    f.clock->set(kT0 + 0.25);
    f.queue.set_delay_ms(1000);
    EXPECT_FALSE(f.queue.check_transition(kT0 + 0.75));
    EXPECT_TRUE(f.queue.check_transition(kT0 + 1.0));
    EXPECT_EQ(ring_buffer_messages(cap), (Lines{"Building delay: will switch from 250ms to 1000ms in 750ms"}));
}

// A switch removes nothing: whoever got a packet passed through may have left it out (a relay
// session waits for a key frame), so it is released again, at once when it is older than the
// new delay.
TEST(DelayQueueBuildUp, RetargetBelowTheOldDelaySwitchesAtOnceAndKeepsWhatWasHandedOut) {
    QueueFixture f(200);
    const auto held = f.feed(2, 10, 0.0625);  // kT0, kT0+0.0625: not released yet (200 ms)
    f.queue.set_delay_ms(800);
    const auto passed = f.feed(2, 10, 0.0625);  // kT0+0.125, kT0+0.1875: handed out at once
    EXPECT_EQ(f.received.packets(), passed);
    log::Capture cap;
    f.clock->set(kT0 + 0.25);
    f.queue.set_delay_ms(100);
    EXPECT_EQ(f.queue.delay_ms(), 200);
    EXPECT_TRUE(f.queue.is_buffering());
    EXPECT_TRUE(f.queue.check_transition(kT0 + 0.25));
    f.queue.execute_transition(kT0 + 0.25);
    const auto s = f.queue.stats();
    EXPECT_EQ(s.delay_ms, 100);
    EXPECT_FALSE(s.is_building);
    EXPECT_EQ(s.frames_buffered, 4u);
    EXPECT_EQ(s.bytes_buffered, 40u);
    EXPECT_EQ(s.frames_sent, 0u);
    EXPECT_EQ(s.frames_dropped, 0u);
    EXPECT_EQ(ring_buffer_messages(cap),
              (Lines{"Building delay updated: will switch to 100ms",
                     "Delay buffer ready: switching to 100ms delay (removed 0 already-sent frames)"}));
    // Ages 250, 187.5, 125, 62.5 ms: the three older than 100 ms go at once, in order.
    f.queue.drain_ready();
    EXPECT_EQ(f.received.packets(), (std::vector<PacketPtr>{passed[0], passed[1], held[0], held[1], passed[0]}));
    EXPECT_EQ(f.queue.stats().frames_buffered, 1u);  // passed[1], released again later
}

TEST(DelayQueueBuildUp, LateSwitchKeepsEveryPacketAndReleasesTheOverdueAtOnce) {
    QueueFixture f(0);
    f.queue.set_delay_ms(500);
    f.feed(4, 10, 0.1);  // kT0 .. kT0+0.3
    log::Capture cap;
    f.clock->set(kT0 + 0.75);
    f.queue.execute_transition(kT0 + 0.75);  // ages 750, 650, 550, 450
    EXPECT_EQ(f.queue.stats().frames_buffered, 4u);
    f.queue.drain_ready();
    const auto s = f.queue.stats();
    EXPECT_EQ(s.frames_buffered, 1u);
    EXPECT_EQ(s.frames_sent, 3u);
    EXPECT_EQ(s.frames_dropped, 0u);
    EXPECT_EQ(ring_buffer_messages(cap),
              (Lines{"Delay buffer ready: switching to 500ms delay (removed 0 already-sent frames)"}));
}

TEST(DelayQueueBuildUp, BuildUpLongerThanTheWindowLosesItsOldestPacketsToPruning) {
    QueueFixture f(0, /*window=*/1.0);
    f.queue.set_delay_ms(3000);
    f.feed(25, 10, 0.1);  // 2.5 s of packets; the window measures against the old delay, 0
    auto s = f.queue.stats();
    EXPECT_GT(s.frames_dropped, 0u);
    EXPECT_EQ(s.frames_received, 25u);
    f.clock->set(kT0 + 3.0);
    ASSERT_TRUE(f.queue.check_transition(kT0 + 3.0));
    f.queue.execute_transition(kT0 + 3.0);
    const size_t passed = f.received.size();
    f.queue.drain_ready();
    EXPECT_EQ(f.received.size(), passed);  // the oldest remaining is younger than 3 s
    f.clock->set(kT0 + 4.75);  // the oldest remaining, about kT0+1.5, is now 3 s old
    f.queue.drain_ready();
    EXPECT_GT(f.received.size(), passed);
}

TEST(DelayQueueBuildUp, TestAndSwitchOnAQueueThatIsNotBuildingDoNothing) {
    QueueFixture f(300);
    f.feed(2);
    log::Capture cap;
    EXPECT_FALSE(f.queue.check_transition(kT0 + 100.0));
    f.queue.execute_transition(kT0 + 100.0);
    EXPECT_EQ(f.queue.stats().frames_buffered, 2u);
    EXPECT_EQ(f.queue.delay_ms(), 300);
    EXPECT_TRUE(ring_buffer_messages(cap).empty());
}

// Every kind of delay write, from each state.
struct DelayWriteCase {
    const char* name;
    int64_t initial_delay;
    std::vector<int64_t> setup_writes;  // applied before the observed write
    int64_t value;
    int64_t expect_delay;
    bool expect_building;
    bool expect_emptied;
    Lines expect_lines;
};

TEST(DelayQueueDelayWrite, EachWriteTakesTheRightPathAndLogsItsLine) {
    const DelayWriteCase cases[] = {
        {"live set to 0 is emptied silently", 0, {}, 0, 0, false, true, {}},
        {"skip to live while building up from 0", 0, {800}, 0, 0, false, true,
         {"Delay changed to 0ms (skip to live)"}},
        {"a negative value is a skip to live", 800, {}, -5, 0, false, true, {"Delay changed to 0ms (skip to live)"}},
        {"the delay in force again changes nothing", 800, {}, 800, 800, false, false, {}},
        {"a lower delay takes effect at once", 800, {}, 300, 300, false, false,
         {"Delay changed from 800ms to 300ms (instant decrease)"}},
        {"a higher delay starts a build-up", 200, {}, 800, 200, true, false,
         {"Building delay: will switch from 200ms to 800ms in 600ms"}},
        {"a new target during a build-up", 200, {800}, 100, 200, true, false,
         {"Building delay updated: will switch to 100ms"}},
        {"the same target again restarts the build-up", 200, {800}, 800, 200, true, false,
         {"Building delay: will switch from 200ms to 800ms in 600ms"}},
        {"a target not above the old delay written again", 200, {800, 150}, 150, 150, false, false,
         {"Delay changed from 200ms to 150ms (instant decrease)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFixture f(c.initial_delay);
        for (auto w : c.setup_writes) f.queue.set_delay_ms(w);
        f.feed(3, 10);
        log::Capture cap;
        f.queue.set_delay_ms(c.value);
        const auto s = f.queue.stats();
        EXPECT_EQ(s.delay_ms, c.expect_delay);
        EXPECT_EQ(s.is_building, c.expect_building);
        EXPECT_EQ(s.frames_buffered, c.expect_emptied ? 0u : 3u);
        EXPECT_EQ(s.bytes_buffered, c.expect_emptied ? 0u : 30u);
        EXPECT_EQ(s.frames_sent, 0u);
        EXPECT_EQ(s.frames_dropped, 0u);
        // What a skip empties out is counted as thrown away, so everything received is accounted for.
        EXPECT_EQ(s.frames_skipped, c.expect_emptied ? 3u : 0u);
        EXPECT_EQ(s.frames_received, s.frames_sent + s.frames_dropped + s.frames_skipped + s.frames_buffered);
        EXPECT_EQ(ring_buffer_messages(cap), c.expect_lines);
    }
}

TEST(DelayQueueDelayWrite, InstantDecreaseReleasesEverythingAlreadyOldEnoughOnTheNextDrain) {
    QueueFixture f(800);
    f.feed(5, 10, 0.125);  // ages at kT0+0.625: 625, 500, 375, 250, 125
    f.clock->set(kT0 + 0.625);
    f.queue.drain_ready();
    EXPECT_EQ(f.received.size(), 0u);
    f.queue.set_delay_ms(300);
    f.queue.drain_ready();
    EXPECT_EQ(f.received.size(), 3u);
    EXPECT_EQ(f.queue.applied_delay_ms(), 375);
}

TEST(DelayQueueLifecycle, StoppedQueueRefusesPacketsAndCountsNothing) {
    auto clock = std::make_shared<ManualClock>(kT0);
    Received received;
    DelayQueue q(180.0, 0, received.callback(), clock);
    log::Capture cap;
    EXPECT_FALSE(q.enqueue_packet(make_packet(10, kT0)));  // never started
    EXPECT_EQ(q.stats().frames_received, 0u);
    q.start();
    q.start();
    EXPECT_EQ(ring_buffer_messages(cap), (Lines{"DelayQueue started"}));
    q.stop();
    EXPECT_FALSE(q.enqueue_packet(make_packet(10, kT0)));
    const auto s = q.stats();
    EXPECT_EQ(s.frames_received, 0u);
    EXPECT_EQ(s.frames_buffered, 0u);
    EXPECT_FALSE(s.is_running);
    EXPECT_EQ(received.size(), 0u);
}

TEST(DelayQueueLifecycle, StopThenStartKeepsReceivedAndSentButNotDroppedOrTheBuildUp) {
    QueueFixture f(5000, /*window=*/1.0);
    f.feed(4, 10, 7.0);  // each new packet prunes the one before (window 1 s + 5 s): 3 dropped
    f.clock->set(kT0 + 40.0);
    f.queue.drain_ready();  // the last one is due
    f.feed(2);
    f.queue.set_delay_ms(9000);
    auto before = f.queue.stats();
    EXPECT_EQ(before.frames_received, 6u);
    EXPECT_EQ(before.frames_sent, 1u);
    EXPECT_EQ(before.frames_dropped, 3u);
    ASSERT_TRUE(before.is_building);

    f.queue.stop();
    f.queue.start();
    const auto s = f.queue.stats();
    EXPECT_EQ(s.frames_received, 6u);
    EXPECT_EQ(s.frames_sent, 1u);
    EXPECT_EQ(s.frames_dropped, 0u);
    EXPECT_EQ(s.frames_buffered, 0u);
    EXPECT_EQ(s.bytes_buffered, 0u);
    EXPECT_EQ(s.applied_delay_ms, 0);
    EXPECT_EQ(s.delay_ms, 5000);  // the build-up ended without a switch
    EXPECT_FALSE(s.is_building);
    EXPECT_TRUE(s.is_running);
}

TEST(DelayQueueLifecycle, ResetStatsDuringABuildUpEndsItAndKeepsRunning) {
    QueueFixture f(200);
    f.feed(3);
    f.queue.set_delay_ms(800);
    f.queue.reset_stats();
    const auto s = f.queue.stats();
    EXPECT_EQ(s.frames_received, 0u);
    EXPECT_EQ(s.frames_buffered, 0u);
    EXPECT_EQ(s.bytes_buffered, 0u);
    EXPECT_EQ(s.delay_ms, 200);
    EXPECT_FALSE(s.is_building);
    EXPECT_TRUE(s.is_running);
    EXPECT_FALSE(f.queue.check_transition(kT0 + 100.0));
}

TEST(DelayQueueStats, SpanCoversHeadToTail) {
    QueueFixture f(10000);
    EXPECT_EQ(f.queue.span_ms(), 0);
    f.queue.enqueue_packet(make_packet(10, kT0));
    EXPECT_EQ(f.queue.span_ms(), 0);
    f.queue.enqueue_packet(make_packet(10, kT0 + 0.75));
    f.queue.enqueue_packet(make_packet(10, kT0 + 1.5));
    EXPECT_EQ(f.queue.span_ms(), 1500);
    EXPECT_EQ(f.queue.stats().span_ms, 1500);
}

TEST(DelayQueueCallbacks, ThrowingCallbackIsLoggedPerPacketAndNothingStops) {
    auto clock = std::make_shared<ManualClock>(kT0);
    int calls = 0;
    DelayQueue q(180.0, 0, [&](const PacketPtr&) {
        ++calls;
        throw std::runtime_error("boom");
    }, clock);
    q.start();
    log::Capture cap;
    for (int i = 0; i < 3; ++i) q.enqueue_packet(make_packet(10, kT0));
    q.drain_ready();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(q.stats().frames_sent, 3u);
    EXPECT_EQ(ring_buffer_messages(cap, "ERROR"), Lines(3, "Error in frame callback: boom"));

    cap.clear();
    q.set_delay_ms(500);
    EXPECT_TRUE(q.enqueue_packet(make_packet(10, kT0)));  // passed through, throws, still queued
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(q.stats().frames_buffered, 1u);
    EXPECT_EQ(ring_buffer_messages(cap, "ERROR"), Lines{"Error in frame callback during delay building: boom"});
}

// Random operations in random order: whatever the sequence, age releases keep queueing order,
// release each packet at most once and never early, and pass-through happens only while building.
TEST(DelayQueueRandomized, ReleaseRulesHoldUnderAnySequenceOfOperations) {
    auto clock = std::make_shared<ManualClock>(kT0);
    bool draining = false, building_at_enqueue = false;
    int64_t delay_at_drain = 0;
    int64_t last_released = -1;
    int failures = 0;
    int released_now = 0;
    DelayQueue q(1.0, 0, [&](const PacketPtr& p) {
        if (!draining) {
            if (!building_at_enqueue) ++failures;
            return;
        }
        const double age_ms = (clock->now() - p->timestamp) * 1000.0;
        if (*p->pts <= last_released) ++failures;  // out of order or released twice
        if (delay_at_drain > 0 && age_ms < static_cast<double>(delay_at_drain)) ++failures;
        last_released = *p->pts;
        ++released_now;
    }, clock);
    q.start();
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> op(0, 99), size(1, 1000);
    const int64_t delays[] = {-5, 0, 100, 250, 500, 2000};
    int64_t seq = 0;
    uint64_t stopped = 0;  // emptied by a stop, and the drops a stop forgets: counted by the owner
    for (int i = 0; i < 20000; ++i) {
        const int o = op(rng);
        // What the driver would wait for: at 0 the release or the switch is ready, above 0 not.
        const auto due = q.next_due(clock->now());
        if (o < 40) {
            building_at_enqueue = q.is_buffering();
            bool sooner = false;
            q.enqueue_packet(make_packet(static_cast<size_t>(size(rng)), 0.0, seq++), &sooner);
            const auto after = q.next_due(clock->now());
            // A packet that does not wake the driver never brings its next event forward
            // (pruning may move it later).
            if (!sooner && due) {
                ASSERT_TRUE(after && after->seconds >= due->seconds) << "step " << i;
            }
            if (!sooner && !due) {
                ASSERT_FALSE(after) << "step " << i;
            }
        } else if (o < 65) {
            clock->advance(std::uniform_real_distribution<double>(0.0, 0.3)(rng));
        } else if (o < 80) {
            delay_at_drain = q.is_buffering() ? INT64_MAX : q.delay_ms();
            draining = true;
            released_now = 0;
            q.drain_ready();
            draining = false;
            const bool expect_release = due && !due->build_up && due->seconds <= 0.0;
            ASSERT_EQ(released_now > 0, expect_release) << "step " << i;
        } else if (o < 90) {
            const double t = clock->now();
            ASSERT_EQ(q.check_transition(t), due && due->build_up && due->seconds <= 0.0) << "step " << i;
            if (q.check_transition(t)) q.execute_transition(t);
        } else if (o < 97) {
            q.set_delay_ms(delays[static_cast<size_t>(op(rng)) % std::size(delays)]);
        } else if (o < 98) {
            q.reset_stats();
            stopped = 0;
        } else {
            stopped += q.stats().frames_dropped;
            stopped += q.stop();
            q.start();
        }
        const auto s = q.stats();
        // Everything received is released, dropped, thrown away by a skip or still held.
        ASSERT_EQ(s.frames_received, s.frames_sent + s.frames_dropped + s.frames_skipped + s.frames_buffered + stopped)
            << "step " << i;
        ASSERT_EQ(s.frames_buffered == 0, s.bytes_buffered == 0) << "step " << i;
        ASSERT_GE(s.span_ms, 0) << "step " << i;
        ASSERT_EQ(failures, 0) << "step " << i;
    }
    EXPECT_GT(last_released, 1000);
}

}  // namespace
}  // namespace tv
