/*
 * Packets enter at the back of a deque and leave from the front once their age reaches the delay
 * in force. Lengthening the delay starts a build-up: releases pause, arriving packets are passed
 * straight to the callback, and the switch comes when the added wait is over. The driver polls
 * with check_transition(), calls execute_transition(), then drains; next_due() tells it how long
 * to sleep. One mutex guards the state, and packet callbacks run outside it.
 */
#include "delay/delay_queue.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/log.h"
#include "common/numeric.h"
#include "delay/ring_buffer_log.h"

namespace tv {
namespace delay_detail {

// The function-local static is initialised once, even with several threads calling first, and
// keeps the logger alive for the references handed out.
spdlog::logger& ring_buffer_log() {
    static const std::shared_ptr<spdlog::logger> logger = log::get("ring_buffer");
    return *logger;
}

}  // namespace delay_detail

namespace {

using delay_detail::ring_buffer_log;

// Ages are only ever truncated for reporting; a non-finite one reports as 0 rather than overflow.
int64_t trunc_ms(double ms) { return checked_trunc(ms).value_or(0); }

// Calls the callback and logs what it throws under `what`; the queue goes on either way.
void deliver(const DelayQueue::PacketCallback& cb, const PacketPtr& frame, const char* what) {
    try {
        cb(frame);
    } catch (const std::exception& e) {
        ring_buffer_log().error("{}: {}", what, e.what());
    } catch (...) {
        ring_buffer_log().error("{}: unknown error", what);
    }
}

}  // namespace

// A null clock falls back to the steady clock. Without a budget, bytes are counted only in the
// queue itself.
DelayQueue::DelayQueue(double max_duration_seconds, int64_t delay_ms, PacketCallback on_packet_ready,
                       std::shared_ptr<const MonotonicClock> clock, std::shared_ptr<MediaBudget> budget)
    : clock_(clock ? std::move(clock) : steady_clock()),
      on_packet_ready_(std::move(on_packet_ready)),
      budget_(std::move(budget)),
      max_span_(max_duration_seconds),
      delay_ms_(delay_ms) {}

// Takes no lock, so no other thread may still be using the queue. After stop() the count is
// already 0 and nothing is subtracted twice.
DelayQueue::~DelayQueue() {
    if (budget_) budget_->release(queued_bytes_);
}

bool DelayQueue::enqueue_packet(const PacketPtr& frame, bool* sooner) {
    if (!frame) return false;
    bool pass_through = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!running_) return false;
        // Zero means not yet stamped. Ages are measured against this same clock, so a caller's own
        // stamp must come from it too.
        if (frame->timestamp == 0.0) frame->timestamp = clock_->now();
        frame->seq = ++seq_;
        // During a build-up nothing leaves by age, so a new packet never moves the next event.
        if (sooner) *sooner = !buffering_ && (packets_.empty() || (delay_ms_ == 0 && target_ms_ == 0));
        packets_.push_back(frame);
        ++rx_count_;
        hold_bytes_locked(frame->size());
        pass_through = buffering_ && target_ms_ > 0 && on_packet_ready_;
        // Written under the lock, before another thread can release the packet and read it.
        frame->passed = pass_through;
        prune_old_packets();
    }
    // The packet stays queued as well: after the switch it is released a second time.
    if (pass_through) deliver(on_packet_ready_, frame, "Error in frame callback during delay building");
    return true;
}

// Returns null when the queue is empty, building up, or its head is not due, which is what ends
// the drain loops. With a delay of 5000, a packet stamped 100.0 and seen at 105.2 has an age of
// 5200 ms, so it leaves and 5200 becomes the applied delay.
PacketPtr DelayQueue::dequeue_one() {
    std::lock_guard<std::mutex> g(lock_);
    if (packets_.empty()) return nullptr;
    const double current_time = clock_->now();
    PacketPtr head = packets_.front();
    const double frame_age_ms = (current_time - head->timestamp) * 1000.0;

    if (delay_ms_ == 0 && target_ms_ == 0) {
        applied_ms_ = 0;
    } else if (buffering_ && target_ms_ > 0) {
        return nullptr;  // nothing leaves by age during a build-up
    } else if (frame_age_ms >= static_cast<double>(delay_ms_)) {
        applied_ms_ = trunc_ms(frame_age_ms);
    } else {
        return nullptr;
    }
    packets_.pop_front();
    ++tx_count_;
    free_bytes_locked(head->size());
    return head;
}

// The lock is taken afresh for each packet and is free during the callback, so a delay changed in
// between already applies to the next packet.
void DelayQueue::drain_ready() {
    while (PacketPtr frame = dequeue_one()) {
        if (on_packet_ready_) deliver(on_packet_ready_, frame, "Error in frame callback");
    }
}

void DelayQueue::drain_ready(std::vector<PacketPtr>& out) {
    while (PacketPtr frame = dequeue_one()) out.push_back(std::move(frame));
}

void DelayQueue::hand_out(const PacketPtr& frame) const {
    if (on_packet_ready_) deliver(on_packet_ready_, frame, "Error in frame callback");
}

// The limit is the span plus the delay in force, so a long delay does not lose packets before they
// are due: 180 s with a 5000 ms delay keeps packets up to 185 s old. Only the head is tested, as
// arrival order puts the oldest first.
void DelayQueue::prune_old_packets() {
    if (packets_.empty()) return;
    const double current_time = clock_->now();
    const double max_age = max_span_ + static_cast<double>(delay_ms_) / 1000.0;
    while (!packets_.empty() && current_time - packets_.front()->timestamp > max_age) {
        free_bytes_locked(packets_.front()->size());
        packets_.pop_front();
        ++drop_count_;
    }
}

void DelayQueue::start() {
    std::lock_guard<std::mutex> g(lock_);
    if (running_) return;
    running_ = true;
    ring_buffer_log().info("DelayQueue started");
}

// Clearing the running flag and emptying the queue under one lock means a late enqueue is refused
// rather than left behind.
size_t DelayQueue::stop() {
    Packets discarded;
    {
        std::lock_guard<std::mutex> g(lock_);
        running_ = false;
        discarded = take_packets_locked();
        applied_ms_ = 0;
        drop_count_ = 0;
        end_build_up_locked();
    }
    ring_buffer_log().info("DelayQueue stopped");
    return discarded.size();
}

void DelayQueue::reset_stats() {
    // Declared before the guard, so it is destroyed after it and packets are freed with the lock
    // released.
    Packets discarded;
    std::lock_guard<std::mutex> g(lock_);
    rx_count_ = 0;
    tx_count_ = 0;
    drop_count_ = 0;
    skip_count_ = 0;
    discarded = take_packets_locked();
    applied_ms_ = 0;
    end_build_up_locked();
}

QueueStats DelayQueue::stats() const {
    std::lock_guard<std::mutex> g(lock_);
    QueueStats s;
    s.frames_received = rx_count_;
    s.frames_sent = tx_count_;
    s.frames_dropped = drop_count_;
    s.frames_skipped = skip_count_;
    s.frames_buffered = packets_.size();
    s.bytes_buffered = queued_bytes_;
    s.span_ms = span_ms_locked();
    s.delay_ms = delay_ms_;
    s.applied_delay_ms = applied_ms_;
    s.is_building = buffering_;
    s.is_running = running_;
    return s;
}

int64_t DelayQueue::span_ms() const {
    std::lock_guard<std::mutex> g(lock_);
    return span_ms_locked();
}

int64_t DelayQueue::span_ms_locked() const {
    if (packets_.empty()) return 0;
    return trunc_ms((packets_.back()->timestamp - packets_.front()->timestamp) * 1000.0);
}

int64_t DelayQueue::applied_delay_ms() const {
    std::lock_guard<std::mutex> g(lock_);
    return applied_ms_;
}

bool DelayQueue::is_buffering() const {
    std::lock_guard<std::mutex> g(lock_);
    return buffering_;
}

int64_t DelayQueue::delay_ms() const {
    std::lock_guard<std::mutex> g(lock_);
    return delay_ms_;
}

void DelayQueue::set_delay_ms(int64_t value) {
    Packets discarded;  // declared first: freed after the lock is released
    std::lock_guard<std::mutex> g(lock_);
    const int64_t old_delay = delay_ms_;
    const int64_t new_delay = std::max<int64_t>(0, value);

    if (new_delay == 0) {
        // Read before the build-up is ended, since that clears the flag the log line depends on.
        const bool was_building = buffering_;
        delay_ms_ = 0;
        discarded = take_packets_locked();
        skip_count_ += discarded.size();
        applied_ms_ = 0;
        end_build_up_locked();
        if (old_delay != 0 || was_building) ring_buffer_log().info("Delay changed to 0ms (skip to live)");
        return;
    }
    if (new_delay == old_delay && !buffering_) return;

    if (buffering_ && new_delay != target_ms_) {
        target_ms_ = new_delay;
        // The wait restarts from now and covers only the gap to the delay in force: with 2000 in
        // force, a new target of 3000 needs 1000 ms more. A target at or below the delay in force
        // is ready at the next check.
        buffer_start_time_ = clock_->now();
        ring_buffer_log().info("Building delay updated: will switch to {}ms", new_delay);
        return;
    }
    if (new_delay > old_delay) {
        // Also reached when the target of a build-up is written again: the wait starts over.
        target_ms_ = new_delay;
        buffering_ = true;
        buffer_start_time_ = clock_->now();
        ring_buffer_log().info("Building delay: will switch from {}ms to {}ms in {}ms", old_delay, new_delay,
                               new_delay - old_delay);
        return;
    }
    delay_ms_ = new_delay;
    // A build-up can still be open here, when it was retargeted to no more than the delay in force
    // and that value is set again.
    end_build_up_locked();
    ring_buffer_log().info("Delay changed from {}ms to {}ms (instant decrease)", old_delay, new_delay);
}

void DelayQueue::reset_to_live() { set_delay_ms(0); }

bool DelayQueue::check_transition(double current_time) const {
    std::lock_guard<std::mutex> g(lock_);
    if (!buffering_ || target_ms_ <= 0) return false;
    const double time_since_build_start =
        buffer_start_time_ ? (current_time - *buffer_start_time_) * 1000.0 : 0.0;
    // Going from 2000 to 5000 needs 3000 ms: the head was up to 2000 ms old at the start, and with
    // releases paused it ages to about 5000.
    const int64_t additional_delay_needed = target_ms_ - delay_ms_;
    return time_since_build_start >= static_cast<double>(additional_delay_needed);
}

// Does not test the time itself, so the caller must have had true from check_transition() first.
void DelayQueue::execute_transition(double /*current_time*/) {
    std::lock_guard<std::mutex> g(lock_);
    if (!buffering_ || target_ms_ <= 0) return;
    // Copied because ending the build-up zeroes the target, which the log line still needs.
    const int64_t new_target = target_ms_;
    // What was passed through stays: the receiver may have left some of it out (waiting for a
    // key frame) and needs it again; what is older than the new delay goes out at once.
    delay_ms_ = new_target;
    end_build_up_locked();
    ring_buffer_log().info("Delay buffer ready: switching to {}ms delay (removed 0 already-sent frames)", new_target);
}

std::optional<DelayQueue::NextDue> DelayQueue::next_due(double current_time) const {
    std::lock_guard<std::mutex> g(lock_);
    if (buffering_ && target_ms_ > 0) {
        const double since_ms = buffer_start_time_ ? (current_time - *buffer_start_time_) * 1000.0 : 0.0;
        // With 2000 in force, a target of 5000 and 1200 ms elapsed, this gives 1.8 seconds. It
        // turns negative once the switch is overdue.
        return NextDue{(static_cast<double>(target_ms_ - delay_ms_) - since_ms) / 1000.0, true};
    }
    if (packets_.empty()) return std::nullopt;
    if (delay_ms_ == 0) return NextDue{0.0, false};
    const double frame_age_ms = (current_time - packets_.front()->timestamp) * 1000.0;
    return NextDue{(static_cast<double>(delay_ms_) - frame_age_ms) / 1000.0, false};
}

DelayQueue::Packets DelayQueue::take_packets_locked() {
    Packets out;
    out.swap(packets_);
    // The count is passed by value, so subtracting it from itself leaves exactly 0 and the budget
    // gets back the full amount.
    free_bytes_locked(queued_bytes_);
    return out;
}

void DelayQueue::hold_bytes_locked(uint64_t bytes) {
    queued_bytes_ += bytes;
    if (budget_) budget_->add(bytes);
}

void DelayQueue::free_bytes_locked(uint64_t bytes) {
    queued_bytes_ -= bytes;
    if (budget_) budget_->release(bytes);
}

int64_t DelayQueue::held_age_ms(double current_time) const {
    std::lock_guard<std::mutex> g(lock_);
    if (packets_.empty()) return 0;
    // A packet stamped later than the given time would have a negative age; it counts as 0.
    return std::max<int64_t>(0, trunc_ms((current_time - packets_.front()->timestamp) * 1000.0));
}

void DelayQueue::limit_delay(int64_t cap_ms) {
    std::lock_guard<std::mutex> g(lock_);
    const int64_t cap = std::max<int64_t>(0, cap_ms);
    if (buffering_) {
        // A build-up ends at the cap instead of its target: at 2000 building to 10000, a cap of
        // 6000 puts 6000 in force at once.
        delay_ms_ = cap;
        end_build_up_locked();
    } else if (delay_ms_ > cap) {
        delay_ms_ = cap;
    }
}

// These three fields change together. A target left above zero would keep a queue with zero delay
// from counting as live in dequeue_one().
void DelayQueue::end_build_up_locked() {
    buffering_ = false;
    buffer_start_time_.reset();
    target_ms_ = 0;
}

}  // namespace tv
