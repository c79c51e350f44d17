// Rebasing of a stream's RTMP timestamps onto its relay session's timeline. Video and audio of
// one stream share one anchor (so they stay in step); each media type goes strictly forward;
// nothing goes out below 0. A video frame's composition offset is the encoder's, never changed:
// a cut places the key frame after everything already shown, so B-frames keep their order.
#pragma once

#include <cstdint>
#include <optional>

namespace tv::routing {

struct Rebased {
    int64_t ts = 0;
    bool anchored = false;          // this frame set the stream's anchor
    std::optional<int64_t> regressed_from;  // the timestamp before the clamp, when it went backwards
    int64_t last = -1;              // the media type's previous timestamp
};

// One stream's session timeline (service loop only).
class SessionTimeline {
public:
    // A segment of the source begins with the key frame at `key_pts` (composition offset
    // `key_cts`): the session's first, or after a cut (the line went back, or on past frames it
    // does not send). The first anchors the stream (the key frame at 0); after a cut the anchor
    // moves so that the key frame follows on from what went out, whole video frames after the
    // last video, after every picture shown, and with the segment's lead audio (up to kLeadMs
    // before the key frame) after the last audio. True when it set the anchor.
    bool begin_segment(int64_t key_pts, int64_t key_cts);

    // The session timestamp of one frame (`cts`: a video frame's composition offset). With
    // `pts`, the first frame of either type anchors the stream unless a segment did; without,
    // the session's start time is the origin. A frame that would not go forward (the source went
    // back without a cut) goes out one step after the last, the type's last interval (1 to
    // 100 ms) and after every picture shown, so a decoder keeps its frame cadence; the anchor
    // moves with it (for both media types). Audio a little behind the last audio (lead audio of
    // the session's first key frame) goes out just after it, without moving the anchor.
    Rebased rebase(bool video, std::optional<int64_t> pts, double now, int64_t cts = 0);
    // Where a sequence header with `pts` goes: its own place, never below 0; nothing changes
    // (a header is no frame of its own: it does not move a type's last timestamp).
    int64_t header_timestamp(std::optional<int64_t> pts, double now) const;
    static constexpr int64_t kLeadMs = 50;

    // Where a data message (metadata) with RTMP timestamp `pts` goes on the session timeline: its
    // own place when the stream is anchored, never behind the video already sent. Changes nothing.
    int64_t data_timestamp(std::optional<int64_t> pts) const;

    // A new or renewed session: anchor cleared, last timestamps removed, start time now.
    void restart(double now);

    // The media type's last timestamp sent, none since the session's start.
    std::optional<int64_t> last(bool video) const { return video ? last_video_ : last_audio_; }
    bool anchored() const { return anchor_.has_value(); }
    bool started() const { return started_at_.has_value(); }

private:
    // Where the next video frame with composition offset `cts` goes at the earliest.
    int64_t next_video(int64_t cts) const;
    // The earliest session time at or after `need` for the video frame with RTMP timestamp
    // `pts` once the anchor moves by a whole number of the source's frame intervals from the
    // session's first anchor: every segment stays on the first one's frame grid, so a decoder
    // that reads the video at its frame rate finds each frame in a slot of its own (a phase off
    // the grid puts two frames in one slot), and cut after cut the error does not add up.
    int64_t on_grid(int64_t pts, int64_t need) const;
    // The source's video frame interval: the mean of its intervals since the stream began (a
    // cut's own step left out), so a shift of many frames still lands on the grid.
    double frame_ms() const;

    std::optional<int64_t> anchor_;
    std::optional<int64_t> last_video_;
    std::optional<int64_t> last_audio_;
    std::optional<int64_t> origin_;  // the session's first anchor: the grid every segment keeps
    std::optional<int64_t> shown_;  // the latest presentation time of the video sent
    int64_t interval_sum_ = 0;      // the video's frame intervals within segments, added up
    int64_t interval_count_ = 0;    // and how many
    bool joined_ = false;            // a segment began: the next video step is the cut's
    int64_t step_video_ = 1;
    int64_t step_audio_ = 1;
    std::optional<double> started_at_;
};

}  // namespace tv::routing
