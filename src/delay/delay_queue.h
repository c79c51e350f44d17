// One media type of one stream, held in arrival order and released once each packet's age reaches
// the delay in force. Passive: it owns no thread; MediaSyncBuffer drives it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "delay/buffer_stats.h"
#include "delay/media_budget.h"
#include "delay/packet.h"

namespace tv {

class DelayQueue {
public:
    // Receives every released packet and, during a build-up, every newly queued one. Called with
    // no lock held; exceptions are caught and logged.
    using PacketCallback = std::function<void(const PacketPtr&)>;

    explicit DelayQueue(double max_duration_seconds = 180.0, int64_t delay_ms = 0,
                        PacketCallback on_packet_ready = {},
                        std::shared_ptr<const MonotonicClock> clock = steady_clock(),
                        std::shared_ptr<MediaBudget> budget = nullptr);
    // What it still holds leaves the budget.
    ~DelayQueue();
    DelayQueue(const DelayQueue&) = delete;
    DelayQueue& operator=(const DelayQueue&) = delete;

    // Queues the packet (stamping a zero timestamp); false when the queue is not running.
    // `sooner` (when given) is set when the packet may be due before anything queued ahead of it:
    // the queue was empty, or it is live; a packet behind others is never due before them.
    bool enqueue_packet(const PacketPtr& frame, bool* sooner = nullptr);
    // Releases every packet that is due, each to the callback.
    void drain_ready();
    // Releases every packet that is due onto the back of `out`, in order, instead.
    void drain_ready(std::vector<PacketPtr>& out);
    // Hands a released packet to the callback (errors logged), as drain_ready() would.
    void hand_out(const PacketPtr& frame) const;

    void start();
    // Empties the queue and ends a build-up; received, sent and skipped counts are kept. Returns
    // how many packets it emptied out.
    size_t stop();
    void reset_stats();

    QueueStats stats() const;
    int64_t span_ms() const;
    int64_t applied_delay_ms() const;
    bool is_buffering() const;

    // The delay in force (the old one during a build-up).
    int64_t delay_ms() const;
    // Instant decrease, build-up towards a longer delay, new target, or skip to live (<= 0).
    void set_delay_ms(int64_t value);
    void reset_to_live();

    // Whether the build-up has lasted long enough at `current_time`; changes nothing.
    bool check_transition(double current_time) const;
    // Switches to the built-up delay; does nothing when no build-up is under way. Nothing is
    // removed: what was passed through is released again by age (at once when older than the
    // new delay), so whoever skipped a passed packet still gets it.
    void execute_transition(double current_time);

    // What the driver waits for next, seen at `current_time`: the seconds until the head packet
    // is due, or, during a build-up, until the build-up is complete (<= 0: now). None when
    // empty and not building. Uses the same arithmetic as the release and switch tests, so a
    // wait that ends at 0 always finds the release or the switch ready.
    struct NextDue {
        double seconds;
        bool build_up;  // the end of a build-up, not a packet
    };
    std::optional<NextDue> next_due(double current_time) const;

    // Age of the oldest packet held at `current_time`, in milliseconds; 0 when empty.
    int64_t held_age_ms(double current_time) const;
    // The memory budget is reached: the delay grows no further than `cap_ms` (a build-up ends
    // there, a longer delay comes down to it). Nothing is removed; logs nothing.
    void limit_delay(int64_t cap_ms);

private:
    using Packets = std::deque<PacketPtr>;

    PacketPtr dequeue_one();
    void prune_old_packets();  // lock_ held by the caller
    int64_t span_ms_locked() const;
    // Moves the packets out so their memory is freed after lock_ is released.
    Packets take_packets_locked();
    void end_build_up_locked();
    // Every change of the bytes held goes through these two, so the budget follows.
    void hold_bytes_locked(uint64_t bytes);
    void free_bytes_locked(uint64_t bytes);

    const std::shared_ptr<const MonotonicClock> clock_;
    const PacketCallback on_packet_ready_;
    const std::shared_ptr<MediaBudget> budget_;

    mutable std::mutex lock_;
    Packets packets_;
    double max_span_;
    int64_t delay_ms_;
    int64_t applied_ms_ = 0;
    uint64_t rx_count_ = 0;
    uint64_t tx_count_ = 0;
    uint64_t drop_count_ = 0;
    uint64_t skip_count_ = 0;  // emptied out by a skip to live
    uint64_t queued_bytes_ = 0;
    uint64_t seq_ = 0;  // the last packet's place in arrival order
    bool running_ = false;
    bool buffering_ = false;
    std::optional<double> buffer_start_time_;
    int64_t target_ms_ = 0;
};

}  // namespace tv
