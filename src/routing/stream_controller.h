// StreamController: the media path (ingest server, one delay buffer and at most one relay per
// encoder stream, the destination in force). The service drives it through MediaPath;
// implemented across src/routing/ by concern.
//
// Threads: everything runs on the service loop except the buffers' ready callbacks (dispatch
// threads: atomic flags, one post per dispatch cycle; a stream's relay slot has its own lock).
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async_mutex.h"
#include "common/bytes.h"
#include "common/json_py.h"
#include "delay/media_sync_buffer.h"
#include "delay/packet.h"
#include "common/ordered_map.h"
#include "common/repeat_limiter.h"
#include "rtmp/connection_stats.h"
#include "rtmp/ingest_server.h"
#include "rtmp/relay_forwarder.h"
#include "routing/amf0_metadata.h"
#include "routing/encoder_stream.h"
#include "routing/held_media.h"
#include "routing/media_path.h"
#include "routing/session_feed.h"
#include "routing/status_snapshot.h"
#include "routing/timeline.h"

namespace boost::asio {
class thread_pool;
}

namespace tv {

class StreamController : public routing::MediaPath {
public:
    static constexpr const char* DEFAULT_INGEST_HOST = routing::DEFAULT_INGEST_HOST;

    explicit StreamController(routing::MediaConfig config = {});
    ~StreamController() override;
    StreamController(const StreamController&) = delete;
    StreamController& operator=(const StreamController&) = delete;

    // ---- what the service drives (routing::MediaPath) ----
    // Records the loop, sets _running and starts the ingest server; a bind failure is logged
    // ("RTMP server error: ...") and resets _running. Never throws.
    boost::asio::awaitable<void> start() override;
    // Stops ingest, buffers (joined off the loop) and relays.
    boost::asio::awaitable<void> stop() override;
    bool running() const override { return _running; }
    std::optional<std::string> ingest_error() const override { return _ingest_error; }
    void change_delay(int64_t delay_ms) override { _change_delay(delay_ms); }
    std::string mode() const override { return _mode; }
    void skip_to_live() override { _goto_live(); }
    routing::Destination destination() const override;
    void set_destination(routing::Destination destination) override;
    std::string ingest_url() const override { return _ingest_url(); }
    std::string forward_server_url() const override { return _forward_server_url(); }
    std::string forward_stream_key() const override { return _forward_stream_key(); }
    // The media path's state and figures, read in one turn of the loop.
    routing::StatusSnapshot snapshot() const override;

    // Start and stop take turns: a stop that comes while the ingest still binds runs after it.
    AsyncMutex _lifecycle_turns;

    // ---- destination values (computed at each read) ----
    std::string _ingest_url() const;
    std::string _custom_rtmp_url() const;
    std::string _forward_server_url() const;
    std::string _forward_stream_key() const;
    std::string _get_stream_key_for_index(int stream_index) const;
    bool _is_twitch_direct() const { return !_use_custom_rtmp; }

    // ---- routing operations ----
    void _change_delay(int64_t delay_ms);
    void _goto_live();

    // ---- ingest callbacks ----
    boost::asio::awaitable<void> _on_connected(const std::string& stream_id,
                                               std::shared_ptr<rtmp::IngestConnectionView> conn);
    boost::asio::awaitable<void> _on_disconnected(const std::string& stream_id,
                                                  std::shared_ptr<rtmp::IngestConnectionView> conn);
    boost::asio::awaitable<void> _on_key_received(const std::string& stream_id, const std::string& broadcast_key);
    // The encoder published (after its key, if it named one): its stream starts.
    boost::asio::awaitable<void> _on_published(const std::string& stream_id,
                                               std::shared_ptr<rtmp::IngestConnectionView> conn);
    boost::asio::awaitable<void> _recv_video(const std::string& stream_id, SharedBytes data, int64_t timestamp);
    boost::asio::awaitable<void> _recv_audio(const std::string& stream_id, SharedBytes data, int64_t timestamp);
    boost::asio::awaitable<void> _on_meta_received(const std::string& stream_id, SharedBytes data, int64_t timestamp);

    // ---- fields ----
    routing::MediaConfig config_;
    std::string bind_host;
    int ingest_port;
    double buffer_seconds;
    std::optional<std::string> relay_url;
    std::optional<std::string> broadcast_key;

    // The destination in force (routing::Destination, field by field).
    std::string _ingest_host_setting;
    bool _use_custom_rtmp = false;
    std::string _custom_rtmp_server;
    std::string _custom_stream_key;
    OrderedMap<std::string, std::string> _custom_stream_keys;
    std::string _stream_key;

    bool _retry_running = false;  // the one background reconnection task is under way
    int _fail_count = 0;

    int64_t _delay_ms = 0;
    bool _running = false;
    bool _connected = false;
    std::string _mode = "disconnected";

    // Every encoder stream, from its encoder's first message to its end (loop only): each owns
    // its buffer, session, feed, headers, timeline and lifecycle (routing/encoder_stream.h).
    OrderedMap<std::string, std::shared_ptr<routing::EncoderStream>> _streams;
    std::shared_ptr<MediaBudget> _media_budget;  // shared by every buffer
    // The direct mode's slot: the one stream whose buffer runs and whose session may open.
    std::optional<std::string> _twitch_buffer_started_for;
    // Whether the stream's next message-caused line is written (counted otherwise; the count is
    // reported when the stream ends).
    bool _peer_line(const std::string& stream_id);
    // Connect and disconnect lines: every new connection causes two, so a crowd that reconnects
    // shares one limit.
    RepeatLimiter _connection_lines{50, std::chrono::seconds(10)};
    bool _connection_line();

    rtmp::IngestConfig _ingest_config;
    std::unique_ptr<rtmp::IngestServer> _ingest_server;

    std::optional<boost::asio::any_io_executor> _event_loop;  // set by start()

    // Worker threads for blocking work awaited from the loop (buffer joins).
    std::unique_ptr<boost::asio::thread_pool> _blocking_pool;

    // ---- routing internals (src/routing/) ----
    // Added by the routing implementation below this line.
    static constexpr size_t ENHANCED_RTMP_MIN_HEADER_SIZE = 5;
    static constexpr const char* RESTREAM_DOMAIN = ".restream.io";

    // Starts the ingest server; its failure is logged, kept in _ingest_error and leaves
    // _running false.
    boost::asio::awaitable<void> _run_rtmp_server();
    // Why the ingest port could not be opened at the last start (port and the system's
    // message); none once it listens.
    std::optional<std::string> _ingest_error;
    // The last failure to open or renew a relay session (no URL or key in it); none once a
    // session opens. The status shows it while no relay is connected.
    std::optional<std::string> _last_relay_error;

    // The stream table (loop). A stream's object is made by its encoder's first message; it
    // starts when the encoder publishes, not at the handshake: a connection that never
    // publishes costs no buffer and no thread.
    std::shared_ptr<routing::EncoderStream> _stream(const std::string& stream_id) const;
    std::shared_ptr<routing::EncoderStream> _stream_or_new(const std::string& stream_id);
    // Streams whose buffer runs, in the order their buffers were made.
    std::vector<std::shared_ptr<routing::EncoderStream>> _running_streams() const;
    // Streams that have a session (open, opening, renewing, retrying), in the order they got it.
    std::vector<std::shared_ptr<routing::EncoderStream>> _streams_with_relay() const;
    // Streams waiting for the direct mode's slot, in turn order.
    std::vector<std::string> _direct_waiting() const;
    // Serial of buffers and sessions made (their order) and the turns of the waiting queues.
    uint64_t _made_serial = 0;
    int64_t _turn_back = 0;
    int64_t _turn_front = 0;

    std::shared_ptr<MediaSyncBuffer> _get_or_create_stream_buffer(const std::string& stream_id);
    // The stream's buffer, or null: not published yet, or waiting for the direct mode's slot.
    std::shared_ptr<MediaSyncBuffer> _stream_buffer(const std::string& stream_id) const;
    // The encoder published: the stream is connected and its buffer runs (in the direct mode
    // only while no other stream holds the slot; otherwise it waits its turn).
    void _on_stream_published(const std::string& stream_id);
    // Builds, resets and starts the stream's buffer; false (logged, no buffer kept) on failure.
    bool _run_stream_buffer(const std::string& stream_id);
    // The direct mode's slot passes to the first waiting stream; its session opens when the
    // stream has already sent its metadata.
    void _pass_direct_slot();
    void _open_relay_for_promoted(const std::string& stream_id);
    // An ended stream leaves the table; what it owned goes with it.
    void _forget_stream(const std::string& stream_id);
    // Ready callbacks: frames passed through during a build-up (on the queuing thread, released
    // again after the switch), one post each.
    void _send_video(const std::string& stream_id, const PacketPtr& frame);
    void _send_audio(const std::string& stream_id, const PacketPtr& frame);
    // Batch callback (dispatch thread): what one cycle released, posted as one unit of work.
    void _send_released(const std::string& stream_id, std::vector<PacketPtr>&& frames);
    // On the loop: a released frame joins the stream's feed when a session is open or on its
    // way (it drains whenever the media gate is open); otherwise only what is in force moves.
    void _take_released(const std::string& stream_id, const PacketPtr& frame, routing::FrameKind kind);
    // On the loop: a cycle's frames, in order; one drain start for them all.
    void _take_released(const std::string& stream_id, const std::vector<PacketPtr>& frames);
    // One released (or, `early`, passed-through) frame: held for the session, or passed (and a
    // released one counted lost when a destination is set and nothing can take it).
    void _hold_released(const std::string& stream_id, const PacketPtr& frame, routing::FrameKind kind, bool early);
    // The stream's feed, made on first use; null for a stream that is not in the table.
    std::shared_ptr<routing::SessionFeed> _feed_for(const std::string& stream_id);
    // Starts the drain of the stream's feed when its gate is open and none runs: what the
    // kernel takes at once goes now, the rest in a coroutine that waits for the destination.
    void _start_drain(const std::string& stream_id);
    // A batch of held frames on its way to the relay.
    struct DrainBatch {
        std::vector<routing::HeldFrame> frames;
        rtmp::RelayForwarder::SendStart send;
    };
    // Takes the next batch off the feed and begins its send; none when all of it was skipped.
    std::optional<DrainBatch> _begin_batch(routing::EncoderStream& stream, rtmp::RelayForwarder& relay,
                                           routing::SessionFeed& feed);
    // Settles a batch of which `sent` went out; false when the session broke.
    bool _end_batch(routing::EncoderStream& stream, routing::SessionFeed& feed, DrainBatch& batch, size_t sent);
    // After a drain that broke: the session is renewed, or its gate closed.
    void _drain_failed(routing::EncoderStream& stream, const std::shared_ptr<rtmp::RelayForwarder>& relay);
    boost::asio::awaitable<void> _drain_held(std::string stream_id, std::shared_ptr<rtmp::RelayForwarder> relay,
                                             std::shared_ptr<routing::SessionFeed> feed, DrainBatch first);

    // Relay session opening and forwarding (loop).
    boost::asio::awaitable<void> _connect_to_twitch(std::string stream_id);
    // One held frame placed on the stream's session timeline, as the relay sends it.
    rtmp::OutgoingFrame _outgoing(routing::EncoderStream& stream, const routing::HeldFrame& frame);
    // A drain that failed while another renews or closes the session: its media stops going.
    void _close_gate(routing::EncoderStream& stream);
    // The session broke (or, with `opening`, could not open): it is renewed, one renewal at a time.
    void _handle_connection_failure(const std::string& stream_id, bool opening = false);
    // The key the stream's sessions publish with: the custom key in the custom mode; in the
    // direct mode the key its own encoder published (the user's key when it named none).
    // Another connection's key never reaches it.
    std::string _stream_key_for(const routing::EncoderStream& stream) const;
    // Where the stream's session goes now (address after the orientation rule, its key); none
    // when no destination is set. Asked again before every attempt, so a settings change
    // reaches a retry.
    std::optional<std::pair<std::string, std::string>> _destination_for(const std::string& stream_id,
                                                                      std::string* orientation = nullptr);
    // The session of a stream that has left still uses this destination (its tail draining;
    // in the direct mode, any such session): a new session waits for it to close.
    bool _destination_in_use(const std::string& stream_id, const std::string& address, const std::string& key) const;
    // The stored headers and metadata of a stream promoted to the direct mode's slot go through
    // its delay ahead of its media (they arrived while it waited).
    void _queue_stored_headers(const std::string& stream_id);
    boost::asio::awaitable<void> _reconnect_to_twitch(std::string stream_id);

    // Metadata and audio forms (pure; kept here under the names the media path uses).
    static SharedBytes _modify_audio_track_metadata(const SharedBytes& original_metadata);
    static Bytes _encode_amf0_metadata(const OrderedMap<std::string, routing::MetadataValue>& metadata_dict);
    static bool _validate_amf0_metadata(const Bytes& metadata);
    static SharedBytes _add_vertical_canvas_identification(const SharedBytes& metadata, const std::string& orientation);
    static std::optional<Bytes> _create_vod_audio_packet(const Bytes& aac_data);

    // A stream's session (loop: the table is read there).
    std::shared_ptr<rtmp::RelayForwarder> _relay_for(const std::string& stream_id) const;
    void _register_relay(const std::string& stream_id, std::shared_ptr<rtmp::RelayForwarder> relay);
    // Removes the stream's session (only if it is still `relay`, when given); the removed one.
    std::shared_ptr<rtmp::RelayForwarder> _unregister_relay(const std::string& stream_id,
                                                           const rtmp::RelayForwarder* relay = nullptr);

    // Whether the stream's encoder publishes (published, not left yet).
    bool _stream_is_connected(const std::string& stream_id) const;
    // The stream's session is gone while it still publishes (a renewal or opening ended without
    // one): it goes back to published.
    void _session_ended(routing::EncoderStream& stream);
    // A session that opened (first or renewed): new timeline; its feed starts at a key frame
    // with the headers in force (a renewal first sends again what followed the last key frame);
    // the media gate opens.
    void _begin_session(const std::string& stream_id, bool renewal);
    // An encoder left: the frames its delay still holds go out first (while its session is up,
    // opening or being renewed; at most the delay plus 2 s), so the destination gets the whole stream.
    boost::asio::awaitable<void> _drain_on_leave(const std::string& stream_id);
    // Whether the renewal of `relay` still serves a stream of a running service that publishes
    // or whose tail drains.
    bool _renewal_wanted(const std::string& stream_id, const rtmp::RelayForwarder* relay) const;
    // Starts the next renewal that waited for the one running to end.
    void _start_pending_recovery();

    // The run of streams the figures belong to (status_snapshot.h): when it began and ended,
    // and the figures of its streams that have left the table.
    std::optional<double> _run_since;
    std::optional<double> _run_ended_at;
    routing::StreamFigures _ended_figures;
    // A stream published: it joins the run, or begins a new one when no other stream is in one.
    void _join_run(routing::EncoderStream& stream);
    // Whether a stream other than `stream` belongs to the run.
    bool _others_in_run(const routing::EncoderStream& stream) const;
    // A stream leaves the table: its figures join the run's ended ones.
    void _leave_run(routing::EncoderStream& stream);
    // Whether the stream's frames have somewhere to go (a destination and a key are set): what
    // does not get there is lost, otherwise it is settled.
    bool _has_destination(const routing::EncoderStream& stream) const;
    // Stops a buffer on a worker, its counts first becoming the stream's (`lost`: what it still
    // held reaches no destination).
    boost::asio::awaitable<void> _stop_buffer(std::shared_ptr<routing::EncoderStream> stream,
                                                std::shared_ptr<MediaSyncBuffer> buffer, bool lost);
    // The first media of a stream: a slot holder with none yields to it in the direct mode.
    boost::asio::awaitable<void> _on_first_media(const std::string& stream_id);
    // A key frame of a stream waiting for the direct mode's slot: a holder whose connection no
    // longer carries video at a live rate yields to it, when this one does.
    boost::asio::awaitable<void> _on_waiting_key_frame(const std::string& stream_id);
    // The slot holder `holder` yields to the waiting `stream_id`, which opens its session.
    boost::asio::awaitable<void> _yield_direct_slot(const std::string& holder, const std::string& stream_id);
    bool _has_media(const std::string& stream_id) const;
    // Released frames posted to the loop and not yet taken there (dispatch threads add, the loop
    // takes away): an encoder's tail is drained only once none is on its way.
    std::atomic<uint64_t> _released_in_flight{0};
    // Streams whose session failed while another renewal ran (renewing, queued), in turn order.
    std::vector<std::string> _recovery_pending() const;
    // Set (after _event_loop) by the first start; read by the dispatch threads.
    std::atomic<bool> _loop_ready{false};
    // Expires with the controller: work still queued on the loop after it is gone touches nothing.
    std::shared_ptr<int> _lifetime = std::make_shared<int>(0);
};

}  // namespace tv
