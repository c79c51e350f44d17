// One stream's side of its relay session: the released frames waiting for the session, the
// headers and metadata in force at the send position (moved by every released header, sent,
// passed or pushed out), the continuity of what the session sent, and the frames sent since the
// last key frame (sent again first when the session is renewed and the frames waiting follow on
// from them, so nothing a dead connection swallowed is lost). Every session starts at a key
// frame, with the headers in force for it and its audio aligned to it; after a gap in the video
// (frames pushed out, a skip) it goes on at the next key frame. A build-up's cut ahead lands on a
// key frame of the frames handed out early (those before it are still to come); its cut back
// sends the released line again from its last key frame. Each segment's first frame carries its
// key frame's time, so the session timeline joins it on.
// Pure: no I/O, no clock of its own; runs on the service loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "delay/media_budget.h"
#include "routing/held_media.h"

namespace tv::routing {

// The stream's sequence headers and metadata as one frame position sees them.
struct HeadersInForce {
    SharedBytes metadata;
    SharedBytes video;
    SharedBytes audio;     // standard AAC sequence header
    SharedBytes audio_ex;  // Enhanced RTMP audio sequence start
};

// Whether a frame is a header or metadata (it sets what is in force rather than being media).
bool is_header_frame(const HeldFrame& frame);

class SessionFeed {
public:
    static constexpr double kReplaySeconds = 10.0;
    // Audio this far ahead of a session's key frame still goes with it (an audio frame that
    // overlaps the key frame's time, as encoders interleave them). The key frame still opens
    // the session's timeline: that audio goes out just after its start (SessionTimeline).
    static constexpr int64_t kAudioLeadMs = 50;

    explicit SessionFeed(std::shared_ptr<MediaBudget> budget = nullptr, double replay_seconds = kReplaySeconds,
                         HeldMedia held = HeldMedia());
    ~SessionFeed();
    SessionFeed(const SessionFeed&) = delete;
    SessionFeed& operator=(const SessionFeed&) = delete;

    // A released frame waits for the session. Returns how many waiting frames the hold bounds
    // pushed out (lost).
    size_t hold(HeldFrame frame);
    // A released frame that no session will take: only what is in force moves with it. True
    // when it was media (lost).
    bool pass(const HeldFrame& frame);

    // A new session (first, renewed, retried, promoted). With `replay`, the frames sent since
    // the last key frame go first again when they are all there and what waits follows on from
    // them (returns how many); otherwise the session starts at the next key frame.
    size_t start_session(bool replay, double now);
    // Skip to live: the frames waiting and the replay go (what is in force moves over them).
    // Returns how many released frames it dropped.
    size_t skip_to_live();

    // The next frames to send, in order, bounded by count and bytes. A session's first batch
    // begins with the headers in force and a key frame; `skipped` counts media frames dropped
    // on the way there (before the key frame, or audio older than it).
    std::vector<HeldFrame> next_batch(size_t max_frames, size_t max_bytes, uint64_t& skipped);
    // The batch's first `sent` frames went out whole; the rest go back in front, in order.
    void settle(std::vector<HeldFrame>&& batch, size_t sent);

    const HeadersInForce& in_force() const { return in_force_; }
    // The frames waiting, oldest first.
    HeldMedia& held() { return held_; }
    bool empty() const { return held_.empty(); }
    // The session has not sent its key frame yet.
    bool starting() const { return starting_; }
    // Released frames not yet sent: waiting, or in the batch being written.
    size_t waiting() const;
    size_t replay_frames() const { return recent_.size(); }
    bool replay_whole() const { return recent_whole_; }
    uint64_t hold_dropped() const { return held_.dropped(); }
    // Released headers and metadata a session's start took into what is in force (they reach
    // the destination ahead of its key frame, not as themselves).
    uint64_t absorbed() const { return absorbed_; }
    // Gaps in the video after which the session went on at the next key frame.
    uint64_t gaps() const { return gaps_; }
    // Released frames left out on the way to the first key frame after a skip to live (thrown
    // away by the skip, not lost).
    uint64_t thrown_after_skip() const { return thrown_; }

    // A drain of this feed is under way (one at a time).
    bool draining = false;

private:
    void apply(const HeldFrame& frame);
    void remember(const HeldFrame& frame);
    void forget_recent();
    // Whether the frames sent since the last key frame are followed by what waits or comes next.
    bool recent_followed() const;
    // Notes a video or metadata frame that came to the feed (its place in the queue's order).
    void arrived(const HeldFrame& frame);

    std::shared_ptr<MediaBudget> budget_;
    double replay_seconds_;
    HeldMedia held_;
    HeadersInForce in_force_;
    HeadersInForce batch_start_;  // what was in force before the batch being written
    size_t sending_ = 0;
    uint64_t absorbed_ = 0;
    uint64_t gaps_ = 0;
    bool starting_ = true;        // the session has not sent its key frame yet
    // Place (Packet::seq) of the last video or metadata frame the session sent since its key
    // frame, and of the last that came to the feed; 0: none.
    uint64_t line_seq_ = 0;
    uint64_t arrived_seq_ = 0;
    std::optional<int64_t> align_audio_;  // audio older than the session's key frame is dropped
    std::vector<HeldFrame> lead_audio_;   // audio met before the session's key frame
    // A build-up: the session went ahead onto the frames handed out early (the cut ahead) and
    // the released line has not come back yet.
    bool early_line_ = false;
    bool after_skip_ = false;  // a skip to live: the session has not reached its key frame's audio
    uint64_t thrown_ = 0;
    std::deque<HeldFrame> early_lead_;      // early audio met before that cut (its lead audio)
    std::vector<HeldFrame> resumed_audio_;  // released audio back before the released video

    std::deque<HeldFrame> recent_;  // sent since the last key frame, from it
    HeadersInForce recent_headers_;  // in force for that key frame
    bool recent_whole_ = false;
    uint64_t recent_bytes_ = 0;

    // A build-up's cut: the released line's frames since its last key frame, kept while frames
    // handed out ahead of it go, and sent again when the released line comes back where it
    // stopped (nothing handed out early is taken out of the delay), so the cut back lands on a
    // key frame and loses nothing.
    void stash_line();
    void forget_stash();
    std::deque<HeldFrame> stash_;
    HeadersInForce stash_headers_;
    uint64_t stash_place_ = 0;  // the place the stash ends at
    uint64_t stash_bytes_ = 0;
};

}  // namespace tv::routing
