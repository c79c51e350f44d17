// One encoder stream, from its encoder's first message to its end: its delay buffer, its relay
// session, its feed (held frames, headers in force), its stored headers, its session timeline,
// its lines and its place in the turns. Its lifecycle is an explicit state machine; transition()
// is the only place the state changes. Service loop only, except the relay slot (any thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/repeat_limiter.h"
#include "delay/media_budget.h"
#include "delay/media_sync_buffer.h"
#include "rtmp/relay_forwarder.h"
#include "routing/send_rate.h"
#include "routing/session_feed.h"
#include "routing/status_snapshot.h"
#include "routing/timeline.h"

namespace tv::rtmp {
class IngestConnectionView;
}

namespace tv::routing {

enum class StreamState {
    connected,     // the encoder sent something but has not published: only its headers are kept
    waiting_slot,  // published in the direct mode while another stream holds the slot: no buffer
    published,     // published, its delay runs; no session (none opened yet, or none could be)
    opening,       // its session is being opened (waiting, if need be, for a leaving one to close)
    live,          // its session is open and takes the held media
    renewing,      // its session broke or could not open: renewed with back-off (maybe queued)
    retrying,      // the back-off attempts are used up: one attempt every retry interval
    draining,      // the encoder left: the delayed tail goes out through its session (opened or
                   // renewed for it if need be), within the drain's limit
    closing,       // the encoder left: buffer and session being closed
    gone,          // everything released
};

const char* state_name(StreamState state);
// Whether the lifecycle allows `from` -> `to` (a state to itself never is).
bool transition_allowed(StreamState from, StreamState to);

// The sequence headers and metadata the encoder sent last (they open a promoted stream's delay).
struct StoredHeaders {
    SharedBytes metadata;
    SharedBytes video;
    SharedBytes audio;
    SharedBytes audio_ex;
};

class EncoderStream {
public:
    EncoderStream(std::string id, std::shared_ptr<MediaBudget> budget);
    EncoderStream(const EncoderStream&) = delete;
    EncoderStream& operator=(const EncoderStream&) = delete;

    const std::string& id() const { return id_; }

    // ---- lifecycle ----
    StreamState state() const { return state_; }
    // The one place the state changes; logged once ("server" logger: info, warning for a failure).
    // A transition the lifecycle does not allow changes nothing, is logged as a warning and
    // returns false.
    bool transition(StreamState to);
    // Published and not left (what the ingest calls a publishing encoder).
    bool publishing() const;
    // Its held media may go to its session.
    bool gate_open() const { return state_ == StreamState::live || state_ == StreamState::draining; }
    // Which opening is the one under way (a later opening replaces an abandoned one).
    uint64_t opening_serial = 0;

    // ---- delay buffer (null before the publish, while waiting for the slot, after the end) ----
    std::shared_ptr<MediaSyncBuffer> buffer;
    uint64_t buffer_order = 0;  // when it was made, among all streams' buffers

    // ---- relay session (open, opening, renewing or retrying); any thread ----
    std::shared_ptr<rtmp::RelayForwarder> relay() const;
    void set_relay(std::shared_ptr<rtmp::RelayForwarder> relay, uint64_t order);
    // Removes the session (only if it is still `only`, when given); the removed one.
    std::shared_ptr<rtmp::RelayForwarder> take_relay(const rtmp::RelayForwarder* only = nullptr);
    uint64_t relay_order() const;

    // ---- the stream's side of its session, made on first use ----
    const std::shared_ptr<SessionFeed>& feed();
    const std::shared_ptr<SessionFeed>& feed_if_any() const { return feed_; }
    void drop_feed() { feed_.reset(); }

    // The key its encoder published (the direct mode's key for its sessions), taken at its
    // publish; another connection's publish never touches it.
    std::string published_key;

    StoredHeaders stored;
    SessionTimeline timeline;
    // Lines the encoder's messages cause, limited so that a flood cannot fill the log.
    RepeatLimiter peer_lines{20, std::chrono::seconds(30)};
    // Frames dropped on the way to the session's key frame, not yet reported (one line a session).
    uint64_t skipped_unreported = 0;
    uint64_t gaps_reported = 0;  // the feed's gaps already told in a line
    bool media_seen = false;  // the encoder has sent media (the direct mode's slot goes to those first)
    // The encoder's connection: whether it still carries video at a live rate (the direct mode's
    // slot goes to such a stream before one that only trickles).
    std::weak_ptr<rtmp::IngestConnectionView> connection;
    // Order among the streams waiting for the direct mode's slot.
    int64_t slot_turn = 0;
    // Queued for a renewal behind the running one, in this order.
    std::optional<int64_t> renewal_turn;

    // ---- its figures (status_snapshot.h) ----
    // Counted by the media path as frames move; the delay's own counts (received, released,
    // dropped) are added in when its buffer goes.
    StreamFigures figures;
    // How fast its sessions send (what the destination's unacknowledged bytes are worth in time).
    SendRate send_rate;
    // It published, so its figures belong to the current run.
    bool in_run = false;
    // Its figures now: its own counts, its running buffer's, and what its feed still holds.
    StreamFigures figures_now() const;
    // The counts of `counted` (its buffer, or one it just gave up) become the stream's own, as
    // the buffer stops; what it still held is counted as reaching no destination when `lost`.
    // Once for each buffer: later calls change nothing.
    void take_buffer_counts(const MediaSyncBuffer* counted, const BufferStats& stats, bool lost);

private:
    std::string id_;
    std::shared_ptr<MediaBudget> budget_;
    StreamState state_ = StreamState::connected;
    std::shared_ptr<SessionFeed> feed_;
    const MediaSyncBuffer* counted_buffer_ = nullptr;  // whose counts are already the stream's
    mutable std::mutex relay_mutex_;
    std::shared_ptr<rtmp::RelayForwarder> relay_;
    uint64_t relay_order_ = 0;
};

}  // namespace tv::routing
