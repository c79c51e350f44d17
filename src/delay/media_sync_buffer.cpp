#include "delay/media_sync_buffer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "delay/delay_queue.h"
#include "platform/threads.h"
#include "delay/ring_buffer_log.h"

namespace tv {
namespace {

using delay_detail::ring_buffer_log;

constexpr const char* kDispatchThreadName = "MediaSync-Dispatch";
// The longest a wait lasts with nothing due. A release is timed by its due time, not by this:
// it only lets a clock that moves on its own (a test clock) be noticed without an event.
constexpr std::chrono::milliseconds kIdleWait{1000};
// After a failed cycle: the old poll interval, so a lasting fault neither spins nor stalls.
constexpr std::chrono::milliseconds kRetryWait{1};
constexpr std::chrono::milliseconds kStopWait{2000};

// Once per process, when the module is loaded: the logger and the precise-timer set-up (each
// running buffer holds the 1 ms resolution itself).
[[maybe_unused]] const bool module_loaded = [] {
    ring_buffer_log();
    platform::request_timer_resolution();
    return true;
}();

}  // namespace

struct MediaSyncBuffer::Impl {
    Impl(double max_duration_seconds, int64_t delay_ms, ReadyCallback on_video_ready,
         ReadyCallback on_audio_ready, std::shared_ptr<const MonotonicClock> clock_in,
         std::shared_ptr<MediaBudget> budget_in)
        : clock(clock_in ? std::move(clock_in) : steady_clock()),
          budget(std::move(budget_in)),
          video_queue(max_duration_seconds, delay_ms, std::move(on_video_ready), clock, budget),
          audio_queue(max_duration_seconds, delay_ms, std::move(on_audio_ready), clock, budget) {}

    // One run of a loop-driven buffer, on the loop's side: its timer, touched only by the
    // cycles, which `cycle` serialises. Only the loop's handlers own it, so it goes with the
    // loop should the loop go first; the buffer holds it weakly.
    struct LoopDrive : std::enable_shared_from_this<LoopDrive> {
        LoopDrive(const boost::asio::any_io_executor& loop_in, std::weak_ptr<Impl> owner_in, uint64_t run_in)
            : loop(loop_in), timer(loop_in), owner(std::move(owner_in)), run(run_in) {}
        const boost::asio::any_io_executor loop;
        boost::asio::steady_timer timer;
        const std::weak_ptr<Impl> owner;
        const uint64_t run;
        uint64_t waits = 0;  // serial of the latest timer wait
        bool armed = false;  // the latest wait is pending
    };

    bool enqueue(DelayQueue& queue, const PacketPtr& frame, const char* media_type);
    // Marks an event and wakes the releasing (the thread, or a cycle posted to the loop);
    // `lock` held by the caller.
    void wake_locked();
    // The budget is passed: the delay stops at what is held now, in both queues together.
    void limit_to_budget();
    void dispatch_loop();
    void dispatch_cycle();
    // How long the dispatch thread may sleep before something falls due.
    std::chrono::nanoseconds time_to_next_due() const;
    // Waits for the dispatch thread to end (at most `limit`, unbounded when empty) and joins it.
    void join_dispatch_thread(std::optional<std::chrono::milliseconds> limit);

    // A cycle on the loop, after an event (no serial) or at the end of timer wait `serial`.
    static void loop_step(const std::shared_ptr<LoopDrive>& drive, std::optional<uint64_t> serial) noexcept;
    void loop_cycle(LoopDrive& drive, std::optional<uint64_t> serial);
    // Sets the timer to `wait` from now, unless it already fires sooner; `cycle` held.
    void arm(LoopDrive& drive, std::chrono::nanoseconds wait);
    // Waits (at most `limit`) for a loop cycle under way on another thread to end.
    void wait_for_loop_cycle(std::chrono::milliseconds limit);

    const std::shared_ptr<const MonotonicClock> clock;
    const std::shared_ptr<MediaBudget> budget;
    // Held at what fits since the last delay change; warned once per such episode.
    std::atomic<bool> memory_limited{false};

    // Lock order: lifecycle, then lock, then a queue's own lock.
    std::mutex lifecycle;  // serialises start, stop and destruction
    std::mutex lock;       // guards running and woken; the dispatch thread waits on cond with it
    std::condition_variable cond;
    bool running = false;
    // An event came since the dispatch thread last looked at the queues; kept while it runs a
    // cycle, so an event between two waits is not lost.
    bool woken = false;
    std::atomic<uint64_t> wakeups{0};
    bool stopped = false;  // stopped since the last start: a further stop has nothing to do (lifecycle)

    // Set before start when the loop drives the releases instead of the dispatch thread.
    std::optional<boost::asio::any_io_executor> loop;
    std::weak_ptr<LoopDrive> drive;  // the current run's (lock)
    uint64_t run = 0;                // counts the starts on the loop (lock)
    bool wake_posted = false;        // a cycle for an event is on its way to the loop (lock)
    std::mutex cycle;                // held through each loop cycle: one at a time, in order
    bool cycling = false;            // a loop cycle runs callbacks; a stop waits for it (lock)
    std::condition_variable cycle_ended;
    std::atomic<std::thread::id> cycle_thread{};

    DelayQueue video_queue;
    DelayQueue audio_queue;
    // Set before start; read only by the dispatch thread afterwards.
    BatchCallback on_batch;

    std::thread dispatch_thread;
    std::future<void> dispatch_done;
};

bool MediaSyncBuffer::Impl::enqueue(DelayQueue& queue, const PacketPtr& frame, const char* media_type) {
    if (!frame) return false;
    frame->media_type = media_type;
    bool sooner = false;
    const bool accepted = queue.enqueue_packet(frame, &sooner);
    // A packet queued behind others cannot be due before them: the thread's wait stands.
    if (accepted && sooner) {
        std::lock_guard<std::mutex> g(lock);
        wake_locked();
    }
    if (accepted && budget && budget->over()) limit_to_budget();
    return accepted;
}

void MediaSyncBuffer::Impl::limit_to_budget() {
    std::lock_guard<std::mutex> g(lock);
    const double now = clock->now();
    // The oldest packet of either queue: both take the same delay, so they stay in step, and
    // no packet is older than it, so nothing is removed.
    const int64_t held = std::max(video_queue.held_age_ms(now), audio_queue.held_age_ms(now));
    const bool building = video_queue.is_buffering() || audio_queue.is_buffering();
    if (!building && video_queue.delay_ms() <= held && audio_queue.delay_ms() <= held) return;
    video_queue.limit_delay(held);
    audio_queue.limit_delay(held);
    wake_locked();
    if (!memory_limited.exchange(true)) {
        ring_buffer_log().warn("Media memory budget of {} bytes reached: the delay stops growing at {}ms",
                               budget->limit(), held);
    }
}

void MediaSyncBuffer::Impl::wake_locked() {
    woken = true;
    if (!loop) {
        cond.notify_all();
        return;
    }
    // Posted from the loop's own thread (the ingest's reads), this costs no wake-up.
    if (wake_posted) return;
    auto d = drive.lock();
    if (!d) return;
    boost::asio::post(d->loop, [d] { loop_step(d, std::nullopt); });
    wake_posted = true;
}

void MediaSyncBuffer::Impl::loop_step(const std::shared_ptr<LoopDrive>& drive,
                                      std::optional<uint64_t> serial) noexcept {
    try {
        // A buffer already gone ends its drive.
        if (auto self = drive->owner.lock()) self->loop_cycle(*drive, serial);
    } catch (...) {
        // loop_cycle logs what it can; nothing may leave a handler of the service loop.
    }
}

void MediaSyncBuffer::Impl::loop_cycle(LoopDrive& d, std::optional<uint64_t> serial) {
    std::lock_guard<std::mutex> busy(cycle);
    if (serial) {
        if (*serial != d.waits) return;  // a wait a later one replaced
        d.armed = false;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        if (d.run != run || !running) {
            // Stopped, or an earlier run's: its timer goes quiet, so the loop holds nothing of it.
            d.armed = false;
            d.timer.cancel();
            return;
        }
        if (!serial) wake_posted = false;
        woken = false;
        cycling = true;
    }
    // However the cycle ends, a stop waiting for it goes on.
    struct Ended {
        Impl& m;
        ~Ended() {
            std::lock_guard<std::mutex> g(m.lock);
            m.cycling = false;
            m.cycle_ended.notify_all();
        }
    } ended{*this};
    wakeups.fetch_add(1, std::memory_order_relaxed);
    auto wait = std::chrono::nanoseconds(kRetryWait);
    cycle_thread = std::this_thread::get_id();
    try {
        dispatch_cycle();
        wait = time_to_next_due();
    } catch (const std::exception& e) {
        // One bad cycle must not freeze the stream: log it and try again shortly.
        ring_buffer_log().error("Error in dispatch loop: {}", e.what());
    } catch (...) {
        ring_buffer_log().error("Error in dispatch loop: unknown error");
    }
    cycle_thread = std::thread::id{};
    try {
        arm(d, wait);
    } catch (const std::exception& e) {
        // Without a wait the drive would end: an event cycle stands in for it.
        ring_buffer_log().error("Error in dispatch loop: {}", e.what());
        std::lock_guard<std::mutex> g(lock);
        wake_locked();
    }
}

void MediaSyncBuffer::Impl::arm(LoopDrive& d, std::chrono::nanoseconds wait) {
    {
        std::lock_guard<std::mutex> g(lock);
        if (d.run != run || !running) return;  // stopped from inside the cycle
    }
    const auto due = std::chrono::steady_clock::now() + wait;
    if (d.armed && d.timer.expiry() <= due) return;  // that wait comes first and looks again
    d.timer.expires_at(due);  // ends an earlier wait, whose handler then does nothing
    const uint64_t serial = ++d.waits;
    d.timer.async_wait([drive = d.shared_from_this(), serial](const boost::system::error_code& ec) {
        if (ec != boost::asio::error::operation_aborted) loop_step(drive, serial);
    });
    d.armed = true;
}

void MediaSyncBuffer::Impl::wait_for_loop_cycle(std::chrono::milliseconds limit) {
    // From inside a cycle's own callback: that cycle ends after the caller returns.
    if (cycle_thread.load() == std::this_thread::get_id()) return;
    std::unique_lock<std::mutex> g(lock);
    cycle_ended.wait_for(g, limit, [this] { return !cycling; });
}

void MediaSyncBuffer::Impl::dispatch_loop() {
    auto wait = std::chrono::nanoseconds::zero();
    for (;;) {
        try {
            {
                std::unique_lock<std::mutex> g(lock);
                if (!running) return;
                if (!woken && wait > std::chrono::nanoseconds::zero()) {
                    cond.wait_for(g, wait, [this] { return woken || !running; });
                }
                woken = false;
                if (!running) return;
            }
            wakeups.fetch_add(1, std::memory_order_relaxed);
            dispatch_cycle();
            // Read before the next wait takes the lock: an event after this point sets `woken`.
            wait = time_to_next_due();
        } catch (const std::exception& e) {
            // One bad cycle must not freeze the stream: log it and try again shortly.
            ring_buffer_log().error("Error in dispatch loop: {}", e.what());
            wait = kRetryWait;
        } catch (...) {
            ring_buffer_log().error("Error in dispatch loop: unknown error");
            wait = kRetryWait;
        }
    }
}

void MediaSyncBuffer::Impl::dispatch_cycle() {
    // Due frames of both queues go out in arrival order: a burst (after a decrease) interleaves
    // audio and video as the encoder did, instead of all video before all audio.
    std::vector<PacketPtr> video;
    std::vector<PacketPtr> audio;
    {
        // Under the lock a delay change holds while it reaches both queues: a cycle never sees
        // one queue changed and the other not (a decrease's burst would split by media type).
        std::lock_guard<std::mutex> g(lock);
        const double current_time = clock->now();
        const bool video_ready = video_queue.check_transition(current_time);
        const bool audio_ready = audio_queue.check_transition(current_time);
        // Both switch in the same cycle, or neither: audio and video must not drift apart.
        if (video_ready && audio_ready) {
            video_queue.execute_transition(current_time);
            audio_queue.execute_transition(current_time);
        }
        video_queue.drain_ready(video);
        audio_queue.drain_ready(audio);
    }
    if (video.empty() && audio.empty()) return;
    std::vector<PacketPtr> released;
    released.reserve(video.size() + audio.size());
    std::merge(std::make_move_iterator(video.begin()), std::make_move_iterator(video.end()),
               std::make_move_iterator(audio.begin()), std::make_move_iterator(audio.end()),
               std::back_inserter(released),
               [](const PacketPtr& a, const PacketPtr& b) { return a->timestamp < b->timestamp; });
    if (!on_batch) {
        for (const auto& frame : released) {
            {
                // A stop from inside a callback ends the cycle: nothing more goes out.
                std::lock_guard<std::mutex> g(lock);
                if (!running) return;
            }
            (frame->media_type == "audio" ? audio_queue : video_queue).hand_out(frame);
        }
        return;
    }
    try {
        on_batch(std::move(released));
    } catch (const std::exception& e) {
        ring_buffer_log().error("Error in frame callback: {}", e.what());
    } catch (...) {
        ring_buffer_log().error("Error in frame callback: unknown error");
    }
}

std::chrono::nanoseconds MediaSyncBuffer::Impl::time_to_next_due() const {
    const double current_time = clock->now();
    const auto video = video_queue.next_due(current_time);
    const auto audio = audio_queue.next_due(current_time);
    std::optional<double> next;
    const auto consider = [&next](double seconds) { next = next ? std::min(*next, seconds) : seconds; };
    // Both switch together, so a build-up ends when the later of the two does; a queue that
    // builds alone cannot switch and waits for a delay change, which wakes the thread.
    if (video && audio && video->build_up && audio->build_up) consider(std::max(video->seconds, audio->seconds));
    if (video && !video->build_up) consider(video->seconds);
    if (audio && !audio->build_up) consider(audio->seconds);
    if (!next || !(*next < std::chrono::duration<double>(kIdleWait).count())) return kIdleWait;
    if (*next <= 0.0) return std::chrono::nanoseconds::zero();
    return std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(*next));
}

void MediaSyncBuffer::Impl::join_dispatch_thread(std::optional<std::chrono::milliseconds> limit) {
    if (!dispatch_thread.joinable()) return;
    if (dispatch_thread.get_id() == std::this_thread::get_id()) return;  // it ends by itself
    if (limit && dispatch_done.valid() && dispatch_done.wait_for(*limit) != std::future_status::ready) return;
    dispatch_thread.join();
}

MediaSyncBuffer::MediaSyncBuffer(double max_duration_seconds, int64_t delay_ms, ReadyCallback on_video_ready,
                                 ReadyCallback on_audio_ready, std::shared_ptr<const MonotonicClock> clock,
                                 std::shared_ptr<MediaBudget> budget)
    : impl_(std::make_shared<Impl>(max_duration_seconds, delay_ms, std::move(on_video_ready),
                                   std::move(on_audio_ready), std::move(clock), std::move(budget))) {}

MediaSyncBuffer::~MediaSyncBuffer() {
    try {
        stop();
    } catch (...) {
        // Logging can fail this late; the thread must still be joined below.
    }
    std::lock_guard<std::mutex> lc(impl_->lifecycle);
    if (impl_->dispatch_thread.joinable() && impl_->dispatch_thread.get_id() == std::this_thread::get_id()) {
        // Dropped from its own ready callback: the thread holds the state and ends after it.
        impl_->dispatch_thread.detach();
        return;
    }
    impl_->join_dispatch_thread(std::nullopt);
}

void MediaSyncBuffer::set_batch_callback(BatchCallback on_batch) {
    std::lock_guard<std::mutex> lc(impl_->lifecycle);
    impl_->on_batch = std::move(on_batch);
}

bool MediaSyncBuffer::drive_on(boost::asio::any_io_executor loop) {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lc(m.lifecycle);
    if (!platform::loop_timers_are_precise() || !loop) return false;
    std::lock_guard<std::mutex> g(m.lock);
    if (m.running) return m.loop.has_value();
    m.loop = std::move(loop);
    return true;
}

void MediaSyncBuffer::start() {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lc(m.lifecycle);
    {
        std::lock_guard<std::mutex> g(m.lock);
        if (m.running) return;
    }
    if (m.dispatch_thread.joinable() && m.dispatch_thread.get_id() == std::this_thread::get_id())
        throw std::logic_error("MediaSyncBuffer::start called from its own dispatch thread");
    // A thread that outlived the wait of an earlier stop sees running false and ends; it must be
    // gone before the new one runs, or two threads would release from the same queues.
    m.join_dispatch_thread(std::nullopt);
    {
        std::lock_guard<std::mutex> g(m.lock);
        m.running = true;
    }
    m.stopped = false;
    m.video_queue.start();
    m.audio_queue.start();

    if (m.loop) {
        {
            std::lock_guard<std::mutex> g(m.lock);
            auto d = std::make_shared<Impl::LoopDrive>(*m.loop, impl_, ++m.run);
            m.drive = d;
            m.wake_posted = false;
            m.wake_locked();  // the first cycle, which sets the timer; the handler holds the drive
        }
        ring_buffer_log().info("MediaSyncBuffer started (single coordinated dispatch)");
        return;
    }

    std::promise<void> done;
    m.dispatch_done = done.get_future();
    m.dispatch_thread = std::thread([state = impl_, done = std::move(done)]() mutable {
        const platform::TimerResolutionHold precise_waits;
        const platform::FullSpeedHold full_speed;
        state->dispatch_loop();
        done.set_value();
    });
    platform::name_thread(m.dispatch_thread, kDispatchThreadName);
    ring_buffer_log().info("MediaSyncBuffer started (single coordinated dispatch)");
}

size_t MediaSyncBuffer::stop() {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lc(m.lifecycle);
    // The disconnect, the service's stop and the teardown all stop a buffer: it logs once.
    if (m.stopped) return 0;
    m.stopped = true;
    {
        std::lock_guard<std::mutex> g(m.lock);
        m.running = false;
        m.wake_locked();
    }
    if (m.loop) {
        m.wait_for_loop_cycle(kStopWait);
    } else {
        m.join_dispatch_thread(kStopWait);
    }
    const size_t discarded = m.video_queue.stop() + m.audio_queue.stop();
    m.memory_limited = false;
    ring_buffer_log().info("MediaSyncBuffer stopped");
    return discarded;
}

void MediaSyncBuffer::reset_stats() {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> g(m.lock);
    m.video_queue.reset_stats();
    m.audio_queue.reset_stats();
    m.memory_limited = false;
}

int64_t MediaSyncBuffer::delay_ms() const { return impl_->video_queue.delay_ms(); }

void MediaSyncBuffer::set_delay_ms(int64_t delay_ms) {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> g(m.lock);
    m.video_queue.set_delay_ms(delay_ms);
    m.audio_queue.set_delay_ms(delay_ms);
    m.memory_limited = false;  // a new delay is tried against the budget afresh
    m.wake_locked();
}

void MediaSyncBuffer::reset_to_live() {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> g(m.lock);
    m.video_queue.reset_to_live();
    m.audio_queue.reset_to_live();
    m.memory_limited = false;
    m.wake_locked();
}

bool MediaSyncBuffer::enqueue_video(const PacketPtr& packet) {
    return impl_->enqueue(impl_->video_queue, packet, "video");
}

bool MediaSyncBuffer::enqueue_audio(const PacketPtr& packet) {
    return impl_->enqueue(impl_->audio_queue, packet, "audio");
}

bool MediaSyncBuffer::is_buffering() const {
    return impl_->video_queue.is_buffering() || impl_->audio_queue.is_buffering();
}

bool MediaSyncBuffer::is_memory_limited() const { return impl_->memory_limited.load(); }

uint64_t MediaSyncBuffer::dispatch_wakeups() const { return impl_->wakeups.load(std::memory_order_relaxed); }

bool MediaSyncBuffer::is_running() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->running;
}

BufferStats MediaSyncBuffer::stats() const {
    BufferStats s;
    s.video = impl_->video_queue.stats();
    s.audio = impl_->audio_queue.stats();
    s.delay_ms = delay_ms();
    s.is_building = is_buffering();
    s.total_bytes_buffered = s.video.bytes_buffered + s.audio.bytes_buffered;
    return s;
}

}  // namespace tv
