// A stream's delay buffer: one video and one audio DelayQueue released together by a single
// dispatch thread once packets reach the delay in force.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/clock.h"
#include "delay/buffer_stats.h"
#include "delay/packet.h"

namespace tv {

class MediaSyncBuffer {
public:
    // Called with each released packet on the dispatch thread, or on the queuing thread for a
    // packet passed through during a build-up. Exceptions are caught and logged by the buffer.
    using ReadyCallback = std::function<void(const PacketPtr&)>;

    MediaSyncBuffer(double max_duration_seconds, int64_t delay_ms, ReadyCallback on_video_ready,
                    ReadyCallback on_audio_ready,
                    std::shared_ptr<const MonotonicClock> clock = steady_clock());
    // Stops and joins the dispatch thread.
    ~MediaSyncBuffer();
    MediaSyncBuffer(const MediaSyncBuffer&) = delete;
    MediaSyncBuffer& operator=(const MediaSyncBuffer&) = delete;

    void start();
    // Blocks up to 2 s for the dispatch thread; never call it on the service loop thread.
    void stop();
    void reset_stats();

    int64_t delay_ms() const;
    void set_delay_ms(int64_t delay_ms);
    void reset_to_live();

    bool enqueue_video(const PacketPtr& packet);
    bool enqueue_audio(const PacketPtr& packet);

    bool is_buffering() const;
    bool is_running() const;
    BufferStats stats() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tv
