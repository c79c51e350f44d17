// Rebasing of a stream's RTMP timestamps onto its relay session's timeline. Video and audio of
// one stream share one anchor (so they stay in step); each media type has its own
// never-backwards clamp; nothing goes out below 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/ordered_map.h"

namespace tv::routing {

// The controller's timestamp tables, keyed by stream id + ":video" / ":audio" (start times by
// stream id).
struct TimelineTables {
    OrderedMap<std::string, std::optional<int64_t>>& pts_offset;
    OrderedMap<std::string, int64_t>& pts_last;
    OrderedMap<std::string, std::optional<double>>& started_at;
};

struct Rebased {
    int64_t ts = 0;
    bool anchored = false;          // this frame set the stream's anchor
    std::optional<int64_t> regressed_from;  // the timestamp before the clamp, when it went backwards
    int64_t last = -1;              // the media type's previous timestamp
};

std::string timestamp_key(const std::string& stream_id, bool video);

// The session timestamp of one frame. With `pts`, the first frame of either type anchors the
// stream; without, the stream's start time is the origin. A frame that would go backwards goes
// out at last + 1 and the anchor moves with it (for both media types).
Rebased rebase_timestamp(TimelineTables t, const std::string& stream_id, bool video, std::optional<int64_t> pts,
                         double now);

// Where a data message (metadata) with RTMP timestamp `pts` goes on the session timeline: its
// own place when the stream is anchored, never behind the video already sent. Changes nothing.
int64_t data_timestamp(TimelineTables t, const std::string& stream_id, std::optional<int64_t> pts);

// A new or renewed session: anchors cleared, last timestamps removed, start time now.
void restart_timeline(TimelineTables t, const std::string& stream_id, double now);

// The stream left: every entry of it removed.
void forget_timeline(TimelineTables t, const std::string& stream_id);

}  // namespace tv::routing
