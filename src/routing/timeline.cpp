#include "routing/timeline.h"

#include <algorithm>

namespace tv::routing {

std::string timestamp_key(const std::string& stream_id, bool video) {
    return stream_id + (video ? ":video" : ":audio");
}

Rebased rebase_timestamp(TimelineTables t, const std::string& stream_id, bool video, std::optional<int64_t> pts,
                         double now) {
    const std::string key = timestamp_key(stream_id, video);
    const std::string other = timestamp_key(stream_id, !video);
    Rebased r;
    int64_t ts;
    if (pts) {
        auto* offset = t.pts_offset.get(key);
        if (!offset || !*offset) {
            t.pts_offset.set(key, *pts);
            t.pts_offset.set(other, *pts);
            r.anchored = true;
        }
        ts = std::max<int64_t>(0, *pts - **t.pts_offset.get(key));
    } else {
        auto* start = t.started_at.get(stream_id);
        if (!start || !*start) t.started_at.set(stream_id, now);
        ts = std::max<int64_t>(0, static_cast<int64_t>((now - **t.started_at.get(stream_id)) * 1000.0));
    }
    const int64_t* last = t.pts_last.get(key);
    r.last = last ? *last : -1;
    if (ts < r.last) {
        const int64_t moved = r.last + 1;
        if (pts) {
            t.pts_offset.set(key, *pts - moved);
            t.pts_offset.set(other, *pts - moved);
        } else {
            t.started_at.set(stream_id, now - static_cast<double>(moved) / 1000.0);
        }
        r.regressed_from = ts;
        ts = moved;
    }
    t.pts_last.set(key, ts);
    r.ts = ts;
    return r;
}

int64_t data_timestamp(TimelineTables t, const std::string& stream_id, std::optional<int64_t> pts) {
    const std::string key = timestamp_key(stream_id, true);
    int64_t ts = 0;
    const auto* offset = t.pts_offset.get(key);
    if (pts && offset && *offset) ts = std::max<int64_t>(0, *pts - **offset);
    if (const int64_t* last = t.pts_last.get(key)) ts = std::max(ts, *last);
    return ts;
}

void restart_timeline(TimelineTables t, const std::string& stream_id, double now) {
    for (bool video : {true, false}) {
        t.pts_offset.set(timestamp_key(stream_id, video), std::nullopt);
        t.pts_last.erase(timestamp_key(stream_id, video));
    }
    t.started_at.set(stream_id, now);
}

void forget_timeline(TimelineTables t, const std::string& stream_id) {
    for (bool video : {true, false}) t.pts_offset.erase(timestamp_key(stream_id, video));
    for (bool video : {true, false}) t.pts_last.erase(timestamp_key(stream_id, video));
    t.started_at.erase(stream_id);
}

}  // namespace tv::routing
