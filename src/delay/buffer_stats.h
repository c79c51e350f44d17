// Statistics records of the delay buffer: one per queue, and the buffer's whole record.
#pragma once

#include <cstdint>

namespace tv {

struct QueueStats {
    uint64_t frames_received = 0;
    uint64_t frames_sent = 0;
    uint64_t frames_dropped = 0;
    uint64_t frames_skipped = 0;  // thrown away by a skip to live, never released
    uint64_t frames_buffered = 0;
    uint64_t bytes_buffered = 0;
    int64_t span_ms = 0;
    int64_t delay_ms = 0;
    int64_t applied_delay_ms = 0;
    bool is_building = false;
    bool is_running = false;
};

struct BufferStats {
    QueueStats video;
    QueueStats audio;
    int64_t delay_ms = 0;
    bool is_building = false;
    uint64_t total_bytes_buffered = 0;
};

}  // namespace tv
