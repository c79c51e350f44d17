// MediaSyncBuffer with its real dispatch thread: lifecycle, the single thread, delay operations on
// both queues, the joint switch, failures inside a cycle and release timing.
#include "delay/media_sync_buffer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "delay_test_support.h"
#include "support/process_view.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::make_packet;
using test::Received;
using test::ring_buffer_messages;
using Lines = std::vector<std::string>;

constexpr double kT0 = 1000.0;
// The dispatch thread's name as the system keeps it (cut to 15 characters on Linux).
const std::string kThreadName = test::kept_thread_name("MediaSync-Dispatch");

int dispatch_thread_count() {
    const auto names = test::thread_names();
    return static_cast<int>(std::count(names.begin(), names.end(), kThreadName));
}

using test::current_thread_name;

size_t count_of(const Lines& lines, const std::string& text) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

// A manual clock that can be told to move forward by `step` at every read, or to throw.
class TestClock final : public MonotonicClock {
public:
    double now() const override {
        if (fail_) throw std::runtime_error("clock failed");
        std::lock_guard<std::mutex> g(mu_);
        const double t = t_;
        t_ += step_;
        return t;
    }
    void set(double t, double step = 0.0) {
        std::lock_guard<std::mutex> g(mu_);
        t_ = t;
        step_ = step;
    }
    void fail(bool on) { fail_ = on; }

private:
    mutable std::mutex mu_;
    mutable double t_ = kT0;
    double step_ = 0.0;
    std::atomic<bool> fail_{false};
};

TEST(MediaSyncBufferLifecycle, OneDispatchThreadPerRunAndCountersSurviveStopStart) {
    log::Capture cap;
    std::mutex names_mu;
    std::vector<std::string> names;
    Received video;
    MediaSyncBuffer b(180.0, 0, [&](const PacketPtr& p) {
        {
            std::lock_guard<std::mutex> g(names_mu);
            names.push_back(current_thread_name());
        }
        video(p);
    }, {});
    EXPECT_FALSE(b.is_running());
    b.start();
    b.start();
    EXPECT_TRUE(b.is_running());
    EXPECT_EQ(dispatch_thread_count(), 1);
    ASSERT_TRUE(b.enqueue_video(make_packet(10, 0.0)));
    ASSERT_TRUE(eventually([&] { return video.size() == 1; }));

    b.stop();
    EXPECT_FALSE(b.is_running());
    EXPECT_EQ(dispatch_thread_count(), 0);  // joined, not left behind
    b.start();
    EXPECT_EQ(dispatch_thread_count(), 1);
    ASSERT_TRUE(b.enqueue_video(make_packet(10, 0.0)));
    ASSERT_TRUE(eventually([&] { return video.size() == 2; }));
    {
        std::lock_guard<std::mutex> g(names_mu);
        EXPECT_EQ(names, (Lines{kThreadName, kThreadName}));
    }
    const auto s = b.stats();
    EXPECT_EQ(s.video.frames_received, 2u);
    EXPECT_EQ(s.video.frames_sent, 2u);
    EXPECT_TRUE(s.video.is_running);
    EXPECT_TRUE(s.audio.is_running);

    const auto lines = ring_buffer_messages(cap);
    EXPECT_EQ(count_of(lines, "MediaSyncBuffer started (single coordinated dispatch)"), 2u);
    EXPECT_EQ(count_of(lines, "DelayQueue started"), 4u);
    EXPECT_EQ(count_of(lines, "MediaSyncBuffer stopped"), 1u);
}

TEST(MediaSyncBufferLifecycle, StoppedOrNeverStartedBufferRefusesPacketsAndStopsAtOnce) {
    Received video, audio;
    MediaSyncBuffer b(180.0, 0, video.callback(), audio.callback());
    auto v = make_packet(10, 0.0);
    auto a = make_packet(10, 0.0);
    a->media_type = "video";
    EXPECT_FALSE(b.enqueue_video(v));
    EXPECT_FALSE(b.enqueue_audio(a));
    EXPECT_EQ(v->media_type, "video");
    EXPECT_EQ(a->media_type, "audio");

    log::Capture cap;
    const auto t0 = std::chrono::steady_clock::now();
    b.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(ring_buffer_messages(cap),
              (Lines{"DelayQueue stopped", "DelayQueue stopped", "MediaSyncBuffer stopped"}));
    b.stop();  // already stopped: one stop, one set of lines
    EXPECT_EQ(ring_buffer_messages(cap).size(), 3u);

    // Started again, stopped by its owner, its service and its teardown: logged once.
    b.start();
    b.stop();
    b.stop();
    b.stop();
    EXPECT_EQ(count_of(ring_buffer_messages(cap), "MediaSyncBuffer stopped"), 2u);
    EXPECT_EQ(count_of(ring_buffer_messages(cap), "DelayQueue stopped"), 4u);
    EXPECT_FALSE(b.enqueue_video(make_packet(10, 0.0)));
    const auto s = b.stats();
    EXPECT_EQ(s.video.frames_received, 0u);
    EXPECT_EQ(s.total_bytes_buffered, 0u);
    EXPECT_EQ(video.size() + audio.size(), 0u);
}

TEST(MediaSyncBufferLifecycle, DestructorStopsAndJoinsTheDispatchThread) {
    {
        MediaSyncBuffer b(180.0, 500);
        b.start();
        b.enqueue_audio(make_packet(10, 0.0));
        EXPECT_EQ(dispatch_thread_count(), 1);
    }
    EXPECT_EQ(dispatch_thread_count(), 0);
}

TEST(MediaSyncBufferLifecycle, BufferDroppedFromItsOwnReadyCallbackEndsCleanly) {
    auto clock = std::make_shared<ManualClock>(kT0);
    std::mutex mu;
    std::shared_ptr<MediaSyncBuffer> slot;
    std::atomic<bool> dropped{false};
    auto b = std::make_shared<MediaSyncBuffer>(180.0, 500, [&](const PacketPtr&) {
        std::shared_ptr<MediaSyncBuffer> last;
        {
            std::lock_guard<std::mutex> g(mu);
            last = std::move(slot);
        }
        last.reset();  // the owner lets go on the dispatch thread
        dropped = true;
    }, nullptr, clock);
    b->start();
    ASSERT_TRUE(b->enqueue_video(make_packet(10, kT0)));
    {
        std::lock_guard<std::mutex> g(mu);
        slot = std::move(b);
    }
    clock->set(kT0 + 0.5);
    ASSERT_TRUE(eventually([&] { return dropped.load(); }));
    EXPECT_TRUE(eventually([] { return dispatch_thread_count() == 0; }));
}

TEST(MediaSyncBufferLifecycle, StartAfterAStopThatGaveUpWaitsForTheOldThread) {
    std::promise<void> unblock;
    std::shared_future<void> gate = unblock.get_future().share();
    std::atomic<int> entered{0};
    Received video;
    MediaSyncBuffer b(180.0, 0, [&](const PacketPtr& p) {
        if (entered++ == 0) gate.wait();  // the first release blocks the dispatch thread
        video(p);
    }, {});
    b.start();
    ASSERT_TRUE(b.enqueue_video(make_packet(10, 0.0)));
    ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));

    const auto t0 = std::chrono::steady_clock::now();
    b.stop();  // gives up after 2 s
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 4s);
    EXPECT_EQ(dispatch_thread_count(), 1);  // still inside the callback

    std::atomic<bool> started{false};
    std::thread starter([&] {
        b.start();
        started = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(started.load());  // waiting for the old thread to end
    EXPECT_EQ(dispatch_thread_count(), 1);
    unblock.set_value();
    starter.join();
    EXPECT_EQ(dispatch_thread_count(), 1);  // only the new one

    ASSERT_TRUE(b.enqueue_video(make_packet(10, 0.0)));
    EXPECT_TRUE(eventually([&] { return video.size() == 2; }));
}

TEST(MediaSyncBufferDelay, DelayOperationsReachBothQueues) {
    auto clock = std::make_shared<ManualClock>(kT0);
    MediaSyncBuffer b(180.0, 200, {}, {}, clock);
    b.start();
    EXPECT_EQ(b.stats().total_bytes_buffered, 0u);
    b.enqueue_video(make_packet(100, 0.0));
    b.enqueue_video(make_packet(100, 0.0));
    b.enqueue_audio(make_packet(50, 0.0));
    auto s = b.stats();
    EXPECT_EQ(s.video.bytes_buffered, 200u);
    EXPECT_EQ(s.audio.bytes_buffered, 50u);
    EXPECT_EQ(s.total_bytes_buffered, 250u);

    log::Capture cap;
    b.set_delay_ms(800);
    s = b.stats();
    EXPECT_TRUE(b.is_buffering());
    EXPECT_TRUE(s.is_building);
    EXPECT_TRUE(s.audio.is_building);
    EXPECT_EQ(b.delay_ms(), 200);
    EXPECT_EQ(s.delay_ms, 200);

    // Skip to live in the middle of the build-up: both queues emptied, the build-up gone.
    b.reset_to_live();
    s = b.stats();
    EXPECT_FALSE(b.is_buffering());
    EXPECT_EQ(b.delay_ms(), 0);
    EXPECT_EQ(s.audio.delay_ms, 0);
    EXPECT_EQ(s.total_bytes_buffered, 0u);
    EXPECT_EQ(s.video.frames_buffered + s.audio.frames_buffered, 0u);
    EXPECT_EQ(ring_buffer_messages(cap),
              (Lines{"Building delay: will switch from 200ms to 800ms in 600ms",
                     "Building delay: will switch from 200ms to 800ms in 600ms",
                     "Delay changed to 0ms (skip to live)", "Delay changed to 0ms (skip to live)"}));

    b.enqueue_video(make_packet(100, 0.0));
    b.reset_stats();
    s = b.stats();
    EXPECT_EQ(s.video.frames_received, 0u);
    EXPECT_EQ(s.video.frames_buffered, 0u);
    EXPECT_TRUE(b.is_running());
}

TEST(MediaSyncBufferDelay, AudioAndVideoSwitchTogetherOnlyWhenBothBuildUpsAreComplete) {
    auto clock = std::make_shared<TestClock>();
    Received video, audio;
    MediaSyncBuffer b(180.0, 0, video.callback(), audio.callback(), clock);
    // The video queue reads the clock first, so its build-up starts 125 ms before the audio's.
    clock->set(kT0, 0.125);
    b.set_delay_ms(500);
    clock->set(kT0 + 0.25);
    b.start();
    auto v = make_packet(10, kT0 + 0.25);
    auto a = make_packet(10, kT0 + 0.25);
    b.enqueue_video(v);
    b.enqueue_audio(a);
    EXPECT_EQ(video.size(), 1u);  // passed through on this thread
    EXPECT_EQ(audio.size(), 1u);

    log::Capture cap;
    clock->set(kT0 + 0.5625);  // video has built for 562.5 ms, audio for 437.5 ms
    std::this_thread::sleep_for(30ms);  // many dispatch cycles
    auto s = b.stats();
    EXPECT_TRUE(s.video.is_building);
    EXPECT_TRUE(s.audio.is_building);
    EXPECT_EQ(s.video.delay_ms, 0);
    EXPECT_TRUE(ring_buffer_messages(cap).empty());

    clock->set(kT0 + 0.75);  // both complete; the packets are exactly 500 ms old
    ASSERT_TRUE(eventually([&] { return video.size() == 2 && audio.size() == 2; }));
    s = b.stats();
    EXPECT_EQ(s.video.delay_ms, 500);
    EXPECT_EQ(s.audio.delay_ms, 500);
    EXPECT_EQ(s.video.applied_delay_ms, 500);
    EXPECT_EQ(s.audio.applied_delay_ms, 500);
    EXPECT_FALSE(s.is_building);
    EXPECT_EQ(video.packets()[1], v);
    EXPECT_EQ(audio.packets()[1], a);
    EXPECT_EQ(ring_buffer_messages(cap),
              (Lines{"Delay buffer ready: switching to 500ms delay (removed 0 already-sent frames)",
                     "Delay buffer ready: switching to 500ms delay (removed 0 already-sent frames)"}));
}

TEST(MediaSyncBufferBatch, PacketsDueInOneCycleReachTheConsumerAsOneBatchInOrder) {
    auto clock = std::make_shared<TestClock>();
    Received video, audio;
    std::mutex mu;
    std::vector<std::vector<PacketPtr>> batches;
    MediaSyncBuffer b(180.0, 0, video.callback(), audio.callback(), clock);
    b.set_batch_callback([&](std::vector<PacketPtr>&& frames) {
        std::lock_guard<std::mutex> g(mu);
        batches.push_back(std::move(frames));
    });
    // A build-up: nothing leaves before the switch, which releases everything in one cycle.
    b.set_delay_ms(500);
    b.start();
    std::vector<PacketPtr> v, a;
    for (int i = 0; i < 3; ++i) v.push_back(make_packet(10, kT0));
    for (int i = 0; i < 2; ++i) a.push_back(make_packet(10, kT0));
    // Interleaved as an encoder sends them.
    b.enqueue_video(v[0]);
    b.enqueue_audio(a[0]);
    b.enqueue_video(v[1]);
    b.enqueue_audio(a[1]);
    b.enqueue_video(v[2]);
    // Passed through at once on this thread, one by one, as before.
    EXPECT_EQ(video.packets(), (std::vector<PacketPtr>{v[0], v[1], v[2]}));
    EXPECT_EQ(audio.packets(), (std::vector<PacketPtr>{a[0], a[1]}));

    clock->set(kT0 + 0.5);  // the build-up is over and all five are due (exactly 500 ms old)
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(mu);
        return !batches.empty();
    }));
    EXPECT_EQ(b.stats().video.frames_sent + b.stats().audio.frames_sent, 5u);
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::vector<PacketPtr>{v[0], v[1], v[2], a[0], a[1]}));  // video drained first
    EXPECT_EQ(batches[0][0]->media_type, "video");
    EXPECT_EQ(batches[0][3]->media_type, "audio");
    EXPECT_EQ(video.size() + audio.size(), 5u);  // released packets never reach the ready callbacks
}

TEST(MediaSyncBufferBatch, ThrowingBatchCallbackIsLoggedAndTheThreadGoesOn) {
    log::Capture cap;
    Received video;
    std::atomic<int> batch_calls{0};
    std::atomic<size_t> batched{0};
    MediaSyncBuffer b(180.0, 0, video.callback(), {});
    b.set_batch_callback([&](std::vector<PacketPtr>&& frames) {
        ++batch_calls;
        batched += frames.size();
        throw std::runtime_error("relay gone");
    });
    b.start();
    b.enqueue_video(make_packet(10, 0.0));
    ASSERT_TRUE(eventually([&] { return batched.load() == 1; }));
    b.enqueue_video(make_packet(10, 0.0));
    ASSERT_TRUE(eventually([&] { return batched.load() == 2; }));
    // Logged after the callback returns: wait for the line of every call.
    ASSERT_TRUE(eventually([&] {
        return ring_buffer_messages(cap, "ERROR").size() == static_cast<size_t>(batch_calls.load());
    }));
    EXPECT_EQ(ring_buffer_messages(cap, "ERROR"),
              Lines(static_cast<size_t>(batch_calls.load()), "Error in frame callback: relay gone"));
    EXPECT_EQ(video.size(), 0u);
}

TEST(MediaSyncBufferFailures, ThrowingReadyCallbackDoesNotHoldBackLaterPackets) {
    log::Capture cap;
    Received audio;
    std::atomic<int> video_calls{0};
    MediaSyncBuffer b(180.0, 0, [&](const PacketPtr&) {
        ++video_calls;
        throw std::runtime_error("relay gone");
    }, audio.callback());
    b.start();
    for (int i = 0; i < 3; ++i) b.enqueue_video(make_packet(10, 0.0));
    b.enqueue_audio(make_packet(10, 0.0));
    ASSERT_TRUE(eventually([&] { return video_calls.load() == 3 && audio.size() == 1; }));
    EXPECT_EQ(b.stats().video.frames_sent, 3u);
    EXPECT_EQ(ring_buffer_messages(cap, "ERROR"), Lines(3, "Error in frame callback: relay gone"));
}

TEST(MediaSyncBufferFailures, FailedDispatchCycleIsLoggedAndTheThreadGoesOn) {
    log::Capture cap;
    auto clock = std::make_shared<TestClock>();
    Received video;
    MediaSyncBuffer b(180.0, 0, video.callback(), {}, clock);
    b.start();
    clock->fail(true);
    ASSERT_TRUE(eventually([&] { return cap.contains("Error in dispatch loop: clock failed"); }));
    clock->fail(false);
    ASSERT_TRUE(b.enqueue_video(make_packet(10, kT0)));
    EXPECT_TRUE(eventually([&] { return video.size() == 1; }));
    EXPECT_EQ(dispatch_thread_count(), 1);
}

TEST(MediaSyncBufferTiming, DuePacketIsReleasedPromptlyWithoutAnyOtherEvent) {
    // Real clock. The bound is generous on purpose (sanitizer builds, loaded machines, wine,
    // which has shown 0.2 s there) yet well below the 1 s idle wait a missed due time would
    // fall back on; the benchmark measures the real lateness.
    std::atomic<double> released_at{0.0};
    MediaSyncBuffer b(180.0, 20, [&](const PacketPtr&) { released_at = monotonic_now(); }, {});
    b.start();
    std::this_thread::sleep_for(5ms);
    const uint64_t before = b.dispatch_wakeups();
    auto p = make_packet(10, 0.0);
    ASSERT_TRUE(b.enqueue_video(p));
    ASSERT_TRUE(eventually([&] { return released_at.load() != 0.0; }));
    const double lateness = released_at.load() - (p->timestamp + 0.020);
    EXPECT_GE(lateness, 0.0);
    EXPECT_LT(lateness, 0.300);
    EXPECT_GE(b.stats().video.applied_delay_ms, 20);
    EXPECT_LT(b.stats().video.applied_delay_ms, 320);
    // One wake-up for the packet, one at its due time; a 1 ms poll would have made about 20.
    EXPECT_LE(b.dispatch_wakeups() - before, 3u);
}

TEST(MediaSyncBufferTiming, EndOfABuildUpIsReachedWithoutAnyOtherEvent) {
    MediaSyncBuffer b(180.0, 0, {}, {});
    b.start();
    const double t0 = monotonic_now();
    b.set_delay_ms(30);
    ASSERT_TRUE(b.enqueue_video(make_packet(10, 0.0)));
    ASSERT_TRUE(eventually([&] { return b.delay_ms() == 30 && !b.is_buffering(); }));
    EXPECT_GE(monotonic_now() - t0, 0.030);
    EXPECT_LE(b.dispatch_wakeups(), 4u);  // the delay change, the switch, and slack
}

// The dispatch thread wakes for events that can move the next release, and otherwise sleeps
// until something falls due. The clock stands still, so only events can wake it here (apart
// from its 1 s idle bound).
TEST(MediaSyncBufferTiming, DispatchThreadWakesOnlyForEventsThatCanMoveTheNextRelease) {
    struct Case {
        const char* name;
        int64_t delay_ms;
        std::function<void(MediaSyncBuffer&)> before;
        std::function<void(MediaSyncBuffer&)> event;
        bool wakes;
    };
    const auto video = [](MediaSyncBuffer& b) { b.enqueue_video(make_packet(10, kT0)); };
    const auto audio = [](MediaSyncBuffer& b) { b.enqueue_audio(make_packet(10, kT0)); };
    const auto nothing = [](MediaSyncBuffer&) {};
    const std::vector<Case> cases = {
        {"packet into an empty queue", 5000, nothing, video, true},
        {"packet while live", 0, video, video, true},
        {"packet into an empty audio queue while video waits", 5000, video, audio, true},
        {"packet behind another", 5000, video, video, false},
        {"audio packet behind another", 5000, audio, audio, false},
        {"packet during a build-up", 5000, [](MediaSyncBuffer& b) { b.set_delay_ms(9000); }, video, false},
        {"delay change", 5000, video, [](MediaSyncBuffer& b) { b.set_delay_ms(9000); }, true},
        {"skip to live", 5000, video, [](MediaSyncBuffer& b) { b.reset_to_live(); }, true},
        {"stop", 5000, video, [](MediaSyncBuffer& b) { b.stop(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>(kT0);
        MediaSyncBuffer b(180.0, c.delay_ms, {}, {}, clock);
        b.start();
        // The first cycle runs once the thread is scheduled, which a loaded machine delays.
        ASSERT_TRUE(eventually([&] { return b.dispatch_wakeups() > 0; }));
        c.before(b);
        // Settled: no wake-up for a while (long enough for a wake-up a loaded machine delays).
        uint64_t settled = b.dispatch_wakeups();
        for (;;) {
            std::this_thread::sleep_for(100ms);
            const uint64_t now = b.dispatch_wakeups();
            if (now == settled) break;
            settled = now;
        }
        const auto t0 = std::chrono::steady_clock::now();
        c.event(b);
        if (c.wakes) {
            EXPECT_TRUE(eventually([&] { return b.dispatch_wakeups() > settled || !b.is_running(); }, 500ms));
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);  // not the 1 s idle bound
        } else {
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(b.dispatch_wakeups(), settled);
        }
    }
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

// A build-up that would pass the media budget stops at what is held; what is held is released,
// not dropped, and the delay then holds steady.
TEST(MediaSyncBufferBudget, BuildUpStopsAtWhatFitsAndNothingHeldIsDropped) {
    log::Capture cap;
    auto clock = std::make_shared<ManualClock>(kT0);
    auto budget = std::make_shared<MediaBudget>(1000);
    Received video;
    MediaSyncBuffer b(180.0, 0, video.callback(), {}, clock, budget);
    b.start();
    b.set_delay_ms(10000);
    for (int i = 0; i < 10; ++i) {  // ten 100-byte packets fit
        clock->set(kT0 + 0.1 * i);
        ASSERT_TRUE(b.enqueue_video(make_packet(100, kT0 + 0.1 * i)));
    }
    EXPECT_TRUE(b.is_buffering());
    EXPECT_FALSE(b.is_memory_limited());
    EXPECT_EQ(budget->held(), 1000u);

    clock->set(kT0 + 1.0);
    ASSERT_TRUE(b.enqueue_video(make_packet(100, kT0 + 1.0)));  // the eleventh would pass it
    EXPECT_FALSE(b.is_buffering());
    EXPECT_TRUE(b.is_memory_limited());
    EXPECT_EQ(b.delay_ms(), 1000);
    ASSERT_TRUE(eventually([&] { return video.size() == 12; }));  // 11 passed through, the oldest released

    // Steady: each new packet lets the oldest go at the same delay.
    for (int i = 11; i < 20; ++i) {
        clock->set(kT0 + 0.1 * i);
        ASSERT_TRUE(b.enqueue_video(make_packet(100, kT0 + 0.1 * i)));
        EXPECT_LE(budget->held(), 1100u);
        ASSERT_TRUE(eventually([&] { return video.size() == static_cast<size_t>(i + 2); })) << i;
    }
    EXPECT_EQ(b.delay_ms(), 1000);
    EXPECT_EQ(b.stats().video.frames_dropped, 0u);
    EXPECT_EQ(cap.matching("Media memory budget of 1000 bytes reached: the delay stops growing at 1000ms").size(), 1u);

    b.set_delay_ms(500);  // a new delay is tried afresh
    EXPECT_FALSE(b.is_memory_limited());
    b.stop();
    EXPECT_EQ(budget->held(), 0u);
}

}  // namespace
}  // namespace tv
