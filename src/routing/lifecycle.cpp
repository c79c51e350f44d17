// Stream lifecycle (connect, key, disconnect) and the delay controls.
#include "common/async.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"
#include "routing/stream_controller.h"

namespace tv {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("server"); }

}  // namespace

using routing::StreamState;

std::shared_ptr<MediaSyncBuffer> StreamController::_get_or_create_stream_buffer(const std::string& stream_id) {
    auto stream = _stream_or_new(stream_id);
    if (stream->buffer) return stream->buffer;
    auto buffer = std::make_shared<MediaSyncBuffer>(
        buffer_seconds, _delay_ms, [this, stream_id](const PacketPtr& frame) { _send_video(stream_id, frame); },
        [this, stream_id](const PacketPtr& frame) { _send_audio(stream_id, frame); }, steady_clock(),
        _media_budget);
    buffer->set_batch_callback(
        [this, stream_id](std::vector<PacketPtr>&& frames) { _send_released(stream_id, std::move(frames)); });
    if (_event_loop) buffer->drive_on(*_event_loop);  // one wake-up per release, where precise
    stream->buffer = buffer;
    stream->buffer_order = ++_made_serial;
    logger()->info("Created new buffer for stream: {} (delay: {}ms)", stream_id, _delay_ms);
    return buffer;
}

std::shared_ptr<MediaSyncBuffer> StreamController::_stream_buffer(const std::string& stream_id) const {
    auto stream = _stream(stream_id);
    return stream ? stream->buffer : nullptr;
}

bool StreamController::_peer_line(const std::string& stream_id) {
    return _stream_or_new(stream_id)->peer_lines.allow();
}

bool StreamController::_connection_line() {
    const bool write = _connection_lines.allow();
    if (const uint64_t n = _connection_lines.due_report())
        logger()->warn("{} encoder connect and disconnect lines not written (more than 50 in 10 s)", n);
    return write;
}

boost::asio::awaitable<void> StreamController::_on_connected(const std::string& stream_id,
                                                             std::shared_ptr<rtmp::IngestConnectionView> conn) {
    // Nothing is held for a handshake alone: the stream starts when its encoder publishes.
    const auto& client_ip = conn ? conn->stats().client_ip : std::nullopt;
    if (_connection_line())
        logger()->info("OBS connected from {} (stream: {})", client_ip.value_or("None"), stream_id);
    co_return;
}

boost::asio::awaitable<void> StreamController::_on_key_received(const std::string& stream_id,
                                                                const std::string& key) {
    // The stream's own: its sessions in the direct mode publish with it, whoever publishes later.
    _stream_or_new(stream_id)->published_key = key;
    if (_use_custom_rtmp) {
        logger()->info("OBS stream key received (ignored because custom RTMP mode is enabled) (stream: {})", stream_id);
    } else {
        _stream_key = key;
        logger()->info("Stream key received from OBS (stream: {})", stream_id);
    }
    co_return;
}

boost::asio::awaitable<void> StreamController::_on_published(const std::string& stream_id,
                                                             std::shared_ptr<rtmp::IngestConnectionView> conn) {
    _stream_or_new(stream_id)->connection = conn;
    // Also without a key: in the custom mode the key comes from the settings.
    _on_stream_published(stream_id);
    co_return;
}

void StreamController::_on_stream_published(const std::string& stream_id) {
    auto stream = _stream_or_new(stream_id);
    if (stream->state() != StreamState::connected) return;  // published again on the same connection
    _connected = true;
    _join_run(*stream);
    // "live" only once media flows (a publisher that sends nothing is not live).
    if (_delay_ms != 0) _mode = "building_delay";
    // Streams already waiting keep their turn: a newcomer goes behind them.
    if (_is_twitch_direct() && (_twitch_buffer_started_for || !_direct_waiting().empty())) {
        logger()->info("Skipping buffer dispatch thread for additional stream in Twitch direct mode (stream: {})",
                       stream_id);
        stream->slot_turn = ++_turn_back;
        stream->transition(StreamState::waiting_slot);
        return;
    }
    stream->transition(StreamState::published);
    _run_stream_buffer(stream_id);
}

bool StreamController::_run_stream_buffer(const std::string& stream_id) {
    auto buffer = _get_or_create_stream_buffer(stream_id);
    buffer->reset_stats();
    try {
        buffer->start();
    } catch (const std::exception& e) {
        // No thread, no buffer: the status must not count a stream that cannot run.
        logger()->error("Failed to start the buffer: {} (stream: {})", log_safe(e.what(), 500), stream_id);
        if (auto stream = _stream(stream_id)) stream->buffer.reset();
        return false;
    }
    if (_is_twitch_direct()) _twitch_buffer_started_for = stream_id;
    return true;
}

void StreamController::_queue_stored_headers(const std::string& stream_id) {
    auto stream = _stream(stream_id);
    auto buffer = _stream_buffer(stream_id);
    if (!buffer) return;
    auto queue = [&](const SharedBytes* body, bool audio, bool metadata) {
        if (!body || !*body) return;
        auto packet = std::make_shared<Packet>();
        packet->data = *body;
        packet->timestamp = monotonic_now();
        packet->pts = 0;
        packet->metadata = metadata;
        if (audio) {
            buffer->enqueue_audio(packet);
        } else {
            buffer->enqueue_video(packet);
        }
    };
    queue(&stream->stored.metadata, false, true);
    queue(&stream->stored.video, false, false);
    queue(&stream->stored.audio, true, false);
    if (_is_twitch_direct()) queue(&stream->stored.audio_ex, true, false);
}

void StreamController::_pass_direct_slot() {
    while (!(_is_twitch_direct() && _twitch_buffer_started_for)) {
        const std::vector<std::string> waiting = _direct_waiting();
        if (waiting.empty()) break;
        const std::string& next = waiting.front();
        if (_is_twitch_direct()) logger()->info("Stream slot passed on in Twitch direct mode (stream: {})", next);
        _stream(next)->transition(StreamState::published);
        if (_run_stream_buffer(next)) _queue_stored_headers(next);
    }
}

bool StreamController::_has_media(const std::string& stream_id) const {
    auto stream = _stream(stream_id);
    return stream && stream->media_seen;
}

boost::asio::awaitable<void> StreamController::_on_first_media(const std::string& stream_id) {
    auto stream = _stream_or_new(stream_id);
    stream->media_seen = true;
    if (_delay_ms == 0) _mode = "live";
    if (!_is_twitch_direct() || !_twitch_buffer_started_for || *_twitch_buffer_started_for == stream_id) co_return;
    if (stream->state() != StreamState::waiting_slot) co_return;
    const std::string holder = *_twitch_buffer_started_for;
    auto yielding = _stream(holder);
    if (!yielding || yielding->media_seen) co_return;
    // The holder has sent nothing: it waits behind the streams that have.
    logger()->info("Stream slot passed on in Twitch direct mode: the holder sent no media (stream: {}, holder: {})",
                   stream_id, holder);
    co_await _yield_direct_slot(holder, stream_id);
}

boost::asio::awaitable<void> StreamController::_on_waiting_key_frame(const std::string& stream_id) {
    if (!_is_twitch_direct() || !_twitch_buffer_started_for || *_twitch_buffer_started_for == stream_id) co_return;
    auto stream = _stream(stream_id);
    if (!stream || stream->state() != StreamState::waiting_slot) co_return;
    const std::string holder = *_twitch_buffer_started_for;
    auto yielding = _stream(holder);
    if (!yielding) co_return;
    const auto now = std::chrono::steady_clock::now();
    auto live = [now](const routing::EncoderStream& s) {
        auto conn = s.connection.lock();
        return conn && conn->live(now);
    };
    // A holder that trickles (no video at a live rate) must not keep a real encoder out.
    if (live(*yielding) || !live(*stream)) co_return;
    if (_peer_line(stream_id))
        logger()->info("Stream slot passed on in Twitch direct mode: the holder sends no video at a live rate "
                       "(stream: {}, holder: {})",
                       stream_id, holder);
    co_await _yield_direct_slot(holder, stream_id);
}

boost::asio::awaitable<void> StreamController::_yield_direct_slot(const std::string& holder,
                                                                  const std::string& stream_id) {
    auto yielding = _stream(holder);
    auto stream = _stream(stream_id);
    if (!yielding || !stream) co_return;
    std::shared_ptr<MediaSyncBuffer> buffer = std::move(yielding->buffer);
    yielding->buffer.reset();
    _twitch_buffer_started_for.reset();
    yielding->slot_turn = ++_turn_back;
    yielding->renewal_turn.reset();
    yielding->transition(StreamState::waiting_slot);
    stream->slot_turn = --_turn_front;
    std::shared_ptr<rtmp::RelayForwarder> relay = yielding->take_relay();
    yielding->drop_feed();
    _pass_direct_slot();
    _open_relay_for_promoted(stream_id);
    if (relay) {
        relay->abandon();
        co_await relay->disconnect();
    }
    // What it held goes nowhere: it yielded because its encoder no longer sends at a live rate.
    if (buffer) co_await _stop_buffer(yielding, std::move(buffer), _has_destination(*yielding));
}

void StreamController::_open_relay_for_promoted(const std::string& stream_id) {
    // Its metadata came while another stream held the session; nothing else would open one.
    auto stream = _stream(stream_id);
    if (!_event_loop || !_running || !stream || !stream->publishing() || !stream->buffer) return;
    if (!stream->stored.metadata || !_has_destination(*stream)) return;
    if (stream->state() != StreamState::published || stream->relay()) return;
    // A session of a stream that has left (its tail draining) is waited for by the opening.
    if (_is_twitch_direct()) {
        for (auto& [id, other] : _streams) {
            if (other != stream && other->publishing() && (other->relay() || other->state() == StreamState::opening))
                return;
        }
    }
    bool sized = false;
    for (auto& c : _ingest_server->connections()) {
        sized = sized || (c->stream_id() == stream_id && c->video_width().value_or(0) != 0 &&
                          c->video_height().value_or(0) != 0);
    }
    if (!sized || !stream->transition(StreamState::opening)) return;
    spawn_logged(*_event_loop, _connect_to_twitch(stream_id), logger(), "Relay session opening");
}

boost::asio::awaitable<void> StreamController::_on_disconnected(const std::string& stream_id,
                                                                std::shared_ptr<rtmp::IngestConnectionView>) {
    // (Null for a handshake alone.)
    std::shared_ptr<routing::EncoderStream> stream = _stream(stream_id);
    if (stream && (stream->publishing() || stream->state() == StreamState::connected)) {
        // A session open or on its way (opening, renewing, retrying) takes the delayed tail first.
        const StreamState s = stream->state();
        const bool session = s == StreamState::live || s == StreamState::opening || s == StreamState::renewing ||
                             s == StreamState::retrying;
        stream->transition(session ? StreamState::draining : StreamState::closing);
    }
    // A session was there to take the delayed tail: what it does not take is lost, and counted.
    const bool tail_expected = stream && stream->state() == StreamState::draining;
    _connected = false;
    for (const auto& [id, other] : _streams) _connected = _connected || other->publishing();
    if (!_connected) _mode = "disconnected";
    const bool held_slot = _twitch_buffer_started_for == stream_id;
    if (held_slot) _twitch_buffer_started_for.reset();
    if (_connection_line()) logger()->info("OBS disconnected (stream: {})", stream_id);
    if (stream) {
        if (const uint64_t n = stream->peer_lines.take())
            logger()->warn("{} lines caused by the stream's messages not written (stream: {})", n, stream_id);
    }
    // The slot passes at once, in waiting order; the newcomer's session opens once this one's
    // tail has drained (its frames held meanwhile).
    if (held_slot) {
        _pass_direct_slot();
        if (_twitch_buffer_started_for) _open_relay_for_promoted(*_twitch_buffer_started_for);
    }

    co_await _drain_on_leave(stream_id);
    std::shared_ptr<MediaSyncBuffer> buffer;
    if (stream) {
        if (stream->state() == StreamState::draining) stream->transition(StreamState::closing);
        stream->renewal_turn.reset();
        // Out of the running streams at once: status and delay changes see running streams
        // only. The stop joins the dispatch thread, so it (and the last reference) goes to a
        // worker, never the loop.
        buffer = std::move(stream->buffer);
        stream->buffer.reset();
    }
    // What a stopped service's buffer or an undrained tail still holds reaches no destination.
    const uint64_t lost_before = stream ? stream->figures.not_forwarded : 0;
    if (buffer && stream) co_await _stop_buffer(stream, std::move(buffer), tail_expected || _has_destination(*stream));

    // (Plain declarations: no object with a destructor lives in a condition across a co_await.)
    std::shared_ptr<rtmp::RelayForwarder> relay = _relay_for(stream_id);
    if (relay) {
        relay->abandon();  // a renewal under way must not outlive its stream
        co_await relay->disconnect();
        _unregister_relay(stream_id, relay.get());
    }
    _fail_count = 0;
    // A session registered while the close above was awaited is closed too, not left to idle.
    std::shared_ptr<rtmp::RelayForwarder> late = _unregister_relay(stream_id);
    if (late) {
        late->abandon();
        co_await late->disconnect();
    }
    if (tail_expected) {
        if (const auto& feed = stream->feed_if_any()) stream->figures.not_forwarded += feed->waiting();
        if (const uint64_t left = stream->figures.not_forwarded - lost_before; left > 0) {
            logger()->warn("Encoder left; {} delayed frame(s) never reached the destination (stream: {})", left,
                           stream_id);
        }
    }
    _forget_stream(stream_id);
    if (held_slot && _twitch_buffer_started_for) _open_relay_for_promoted(*_twitch_buffer_started_for);
}

void StreamController::_forget_stream(const std::string& stream_id) {
    auto stream = _stream(stream_id);
    if (!stream) return;
    stream->transition(StreamState::gone);
    _leave_run(*stream);
    _streams.erase(stream_id);
}

void StreamController::_change_delay(int64_t delay_ms) {
    const int64_t old = _delay_ms;
    _delay_ms = delay_ms;
    bool delayed = old > 0;
    for (auto& stream : _running_streams()) {
        delayed = delayed || stream->buffer->is_buffering();
        stream->buffer->set_delay_ms(delay_ms);
    }
    if (delay_ms == 0) {
        // A skip to live: what waits for a session is delayed media too. It goes (counted as
        // thrown away by the skip), and the session goes on live at the next key frame.
        for (const auto& [id, stream] : _streams) {
            if (!delayed) break;
            if (const auto& feed = stream->feed_if_any()) stream->figures.skipped += feed->skip_to_live();
        }
        _mode = _connected ? "live" : "disconnected";
    } else if (delay_ms > old) {
        _mode = "building_delay";
    } else {
        _mode = "delayed";
    }
    logger()->info("Delay set to {}ms, mode: {}", delay_ms, _mode);
}

void StreamController::_goto_live() {
    _change_delay(0);
    for (auto& stream : _running_streams()) stream->buffer->reset_to_live();
}

// ---- the run's figures ----

bool StreamController::_others_in_run(const routing::EncoderStream& stream) const {
    for (const auto& [id, other] : _streams) {
        if (other.get() != &stream && other->in_run) return true;
    }
    return false;
}

void StreamController::_join_run(routing::EncoderStream& stream) {
    if (!_others_in_run(stream)) {
        _ended_figures = {};
        _run_since = wall_now();
        _run_ended_at.reset();
    }
    stream.in_run = true;
}

void StreamController::_leave_run(routing::EncoderStream& stream) {
    if (!stream.in_run) return;
    stream.in_run = false;
    routing::StreamFigures figures = stream.figures_now();
    // What its feed still held was counted when it left; nothing of it is on its way any more.
    figures.on_their_way = 0;
    _ended_figures += figures;
    if (!_others_in_run(stream)) _run_ended_at = wall_now();
}

bool StreamController::_has_destination(const routing::EncoderStream& stream) const {
    return !_forward_server_url().empty() && !_stream_key_for(stream).empty();
}

boost::asio::awaitable<void> StreamController::_stop_buffer(std::shared_ptr<routing::EncoderStream> stream,
                                                              std::shared_ptr<MediaSyncBuffer> buffer, bool lost) {
    // Drops are counted before the stop (it forgets them); what it released, once it stopped.
    // The reference it holds may be the last (which joins the dispatch thread): it goes there,
    // on a worker, never on the loop.
    const MediaSyncBuffer* counted = buffer.get();
    auto job = [held = std::move(buffer)]() mutable {
        const BufferStats before = held->stats();
        const size_t left = held->stop();
        BufferStats after = held->stats();
        held.reset();
        after.video.frames_dropped = before.video.frames_dropped;
        after.audio.frames_dropped = before.audio.frames_dropped;
        // What it held at the stop, counted once (frames released meanwhile are in `after`).
        after.video.frames_buffered = left;
        after.audio.frames_buffered = 0;
        after.is_building = before.is_building;
        return after;
    };
    // (Named and moved in: g++ 12 destroys a closure temporary inside co_await twice.)
    const BufferStats stats = co_await run_blocking(*_blocking_pool, std::move(job));
    stream->take_buffer_counts(counted, stats, lost);
}

}  // namespace tv
