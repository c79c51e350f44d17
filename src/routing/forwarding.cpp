// Forwarding of released frames onto the session timeline (held while the session cannot take
// them), and recovery of a failing session.
#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async.h"
#include "common/clock.h"
#include "common/error_text.h"
#include "common/log.h"
#include "common/text.h"
#include "routing/stream_controller.h"

namespace tv {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("server"); }

}  // namespace

void StreamController::_send_video(const std::string& stream_id, const PacketPtr& frame) {
    _tx_count.fetch_add(1);
    if (!_loop_ready.load()) return;
    // Always to the loop, relay or not: what is in force follows every released frame.
    const auto kind = frame && frame->metadata ? routing::FrameKind::metadata : routing::FrameKind::video;
    _released_in_flight.fetch_add(1);
    boost::asio::post(*_event_loop, [this, alive = std::weak_ptr<int>(_lifetime), stream_id, frame, kind] {
        if (!alive.lock()) return;
        _released_in_flight.fetch_sub(1);
        _take_released(stream_id, frame, kind);
    });
}

void StreamController::_send_audio(const std::string& stream_id, const PacketPtr& frame) {
    if (!_loop_ready.load()) return;
    _released_in_flight.fetch_add(1);
    boost::asio::post(*_event_loop, [this, alive = std::weak_ptr<int>(_lifetime), stream_id, frame] {
        if (!alive.lock()) return;
        _released_in_flight.fetch_sub(1);
        _take_released(stream_id, frame, routing::FrameKind::audio);
    });
}

void StreamController::_send_released(const std::string& stream_id, std::vector<PacketPtr>&& frames) {
    const auto videos = static_cast<uint64_t>(std::count_if(
        frames.begin(), frames.end(), [](const PacketPtr& f) { return f && f->media_type != "audio"; }));
    _tx_count.fetch_add(videos);
    if (!_loop_ready.load()) return;
    // Counted in frames: the status tells frames on their way from frames lost.
    _released_in_flight.fetch_add(frames.size());
    boost::asio::post(*_event_loop, [this, alive = std::weak_ptr<int>(_lifetime), stream_id, frames = std::move(frames)] {
        if (!alive.lock()) return;
        _released_in_flight.fetch_sub(frames.size());
        _take_released(stream_id, frames);
    });
}

void StreamController::_take_released(const std::string& stream_id, const PacketPtr& frame,
                                      routing::FrameKind kind) {
    if (!frame) return;
    _hold_released(stream_id, frame, kind);
    _start_drain(stream_id);
}

void StreamController::_take_released(const std::string& stream_id, const std::vector<PacketPtr>& frames) {
    for (const auto& frame : frames) {
        if (!frame) continue;
        const auto kind = frame->media_type == "audio" ? routing::FrameKind::audio
                          : frame->metadata            ? routing::FrameKind::metadata
                                                       : routing::FrameKind::video;
        _hold_released(stream_id, frame, kind);
    }
    _start_drain(stream_id);
}

int64_t StreamController::_frames_on_their_way() const {
    auto n = static_cast<int64_t>(_released_in_flight.load());
    for (const auto& [stream_id, feed] : _stream_feeds) {
        if (feed) n += static_cast<int64_t>(feed->waiting());
    }
    return n;
}

int64_t StreamController::_frames_accounted() const {
    return static_cast<int64_t>(_frames_lost + _frames_settled);
}

std::shared_ptr<routing::SessionFeed> StreamController::_feed_for(const std::string& stream_id) {
    if (auto* slot = _stream_feeds.get(stream_id)) return *slot;
    auto feed = std::make_shared<routing::SessionFeed>(_media_budget);
    _stream_feeds.set(stream_id, feed);
    return feed;
}

void StreamController::_hold_released(const std::string& stream_id, const PacketPtr& frame,
                                      routing::FrameKind kind) {
    auto feed = _feed_for(stream_id);
    routing::HeldFrame held{frame, kind};
    held.held_at = monotonic_now();
    // A session open, opening, renewing or retrying takes it in order; nothing else will.
    if (!_relay_for(stream_id) && !_relay_openings.contains(stream_id)) {
        const bool media = feed->pass(held);
        if (media && _stream_is_connected(stream_id) && !_forward_server_url().empty() &&
            !_forward_stream_key().empty() && (!_is_twitch_direct() || _twitch_buffer_started_for == stream_id)) {
            ++_frames_lost;
        } else {
            ++_frames_settled;
        }
        return;
    }
    const size_t out = feed->hold(std::move(held));
    if (out > 0) {
        _held_frames_dropped += out;
        _frames_lost += out;
        const uint64_t dropped = feed->hold_dropped();
        // The first drop and then about every hundredth.
        if (dropped == out || dropped / 100 != (dropped - out) / 100) {
            logger()->warn(
                "Held media over its bound (waiting 10 s or 64 MiB): {} oldest frame(s) dropped, {} in all (stream: {})",
                out, dropped, stream_id);
        }
    }
}

void StreamController::_start_drain(const std::string& stream_id) {
    if (!_event_loop || !_media_gate_open.contains(stream_id)) return;
    auto relay = _relay_for(stream_id);
    if (!relay || !relay->is_connected()) return;
    auto* slot = _stream_feeds.get(stream_id);
    if (!slot || (*slot)->draining || (*slot)->empty()) return;
    (*slot)->draining = true;
    spawn_logged(*_event_loop, _drain_held(stream_id, relay, *slot), logger(), "Media forwarding");
}

boost::asio::awaitable<void> StreamController::_drain_held(std::string stream_id,
                                                           std::shared_ptr<rtmp::RelayForwarder> relay,
                                                           std::shared_ptr<routing::SessionFeed> feed) {
    // A batch stays well inside the relay's drain time-out and its queue bound.
    constexpr size_t kBatchFrames = 256;
    constexpr size_t kBatchBytes = 1024 * 1024;
    struct Done {
        std::shared_ptr<routing::SessionFeed> feed;
        ~Done() { feed->draining = false; }
    } done{feed};
    const std::weak_ptr<int> alive = _lifetime;
    bool failed = false;
    // What is held goes in order, in gathered sends; frames released meanwhile queue up behind.
    while (alive.lock() && _media_gate_open.contains(stream_id) && _relay_for(stream_id) == relay && !feed->empty()) {
        uint64_t skipped = 0;
        const uint64_t absorbed = feed->absorbed();
        std::vector<routing::HeldFrame> batch = feed->next_batch(kBatchFrames, kBatchBytes, skipped);
        _frames_settled += feed->absorbed() - absorbed;
        if (skipped > 0) {
            _frames_lost += skipped;
            logger()->info("Session starts at a key frame: {} frame(s) before it dropped (stream: {})", skipped,
                           stream_id);
        }
        if (batch.empty()) continue;
        std::vector<rtmp::OutgoingFrame> frames;
        frames.reserve(batch.size());
        for (const auto& frame : batch) frames.push_back(_outgoing(stream_id, frame));
        const size_t sent = co_await relay->send_frames(std::move(frames));
        const auto is_video = [](const routing::HeldFrame& f) { return f.kind == routing::FrameKind::video; };
        if (std::any_of(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(sent), is_video)) _fail_count = 0;
        for (size_t i = 0; i < sent; ++i) {
            if (batch[i].kind != routing::FrameKind::metadata || batch[i].opening) continue;
            if (!batch[i].extra) ++_frames_settled;
            logger()->info("{} metadata sent to existing connection (stream: {})",
                           _is_twitch_direct() ? "Modified" : "Original", stream_id);
        }
        const bool whole = sent == batch.size();
        if (!whole) {
            if (is_video(batch[sent])) {
                ++_fail_count;
            } else if (batch[sent].kind == routing::FrameKind::audio && _fail_count == 0) {
                logger()->debug("Audio send failed (stream: {})", stream_id);
            }
        }
        // What did not go out is kept, in order, for the renewed session; the break is renewed.
        feed->settle(std::move(batch), sent);
        if (whole) continue;
        failed = true;
        break;
    }
    if (!failed || !alive.lock()) co_return;
    _media_gate_open.erase(stream_id);
    if (_relay_for(stream_id) == relay && !relay->is_reconnecting()) _handle_connection_failure(stream_id);
}

rtmp::OutgoingFrame StreamController::_outgoing(const std::string& stream_id, const routing::HeldFrame& frame) {
    const PacketPtr& packet = frame.packet;
    if (frame.kind == routing::FrameKind::metadata) {
        const int64_t ts = routing::data_timestamp(_timeline(), stream_id, packet->pts);
        SharedBytes body = packet->data;
        if (_is_twitch_direct()) body = _modify_audio_track_metadata(body);
        return {rtmp::OutgoingFrame::Kind::metadata, std::move(body), ts, frame.extra};
    }
    const bool video = frame.kind == routing::FrameKind::video;
    const char* kind = video ? "Video" : "Audio";
    const auto r = routing::rebase_timestamp(_timeline(), stream_id, video, packet->pts, wall_now());
    if (r.anchored && packet->pts) logger()->info("{} PTS offset set: {}ms (stream: {})", kind, *packet->pts, stream_id);
    if (r.regressed_from) {
        logger()->debug("{} PTS regression detected (incoming ts={}, last={}); re-anchored to {} (stream: {})", kind,
                        *r.regressed_from, r.last, r.ts, stream_id);
    }
    return {video ? rtmp::OutgoingFrame::Kind::video : rtmp::OutgoingFrame::Kind::audio, packet->data, r.ts,
            frame.extra};
}

boost::asio::awaitable<void> StreamController::_drain_on_leave(const std::string& stream_id) {
    std::shared_ptr<MediaSyncBuffer> buffer;
    if (auto* b = _stream_buffers.get(stream_id)) buffer = *b;
    if (!buffer || !buffer->is_running() || !_running) co_return;
    const std::weak_ptr<int> alive = _lifetime;
    const double until = monotonic_now() + static_cast<double>(buffer->delay_ms()) / 1000.0 + 2.0;
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    // Empty twice in a row: a dispatch cycle that has taken frames from the queue but not yet
    // posted them is over well within one tick.
    int empty_seen = 0;
    while (monotonic_now() < until) {
        if (!alive.lock() || !_running) co_return;
        // A session still opening or being renewed is waited for too: the tail is held for it.
        if (!_relay_for(stream_id)) co_return;
        const auto stats = buffer->stats();
        auto* feed = _stream_feeds.get(stream_id);
        const bool held_empty = !feed || ((*feed)->empty() && !(*feed)->draining);
        const bool empty = stats.video.frames_buffered == 0 && stats.audio.frames_buffered == 0 && held_empty &&
                           _released_in_flight.load() == 0;
        empty_seen = empty ? empty_seen + 1 : 0;
        if (empty_seen >= 2) co_return;
        tick.expires_after(std::chrono::milliseconds(empty ? 10 : 20));
        co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    logger()->warn("Encoder left; its delayed media did not drain in time (stream: {})", stream_id);
}

void StreamController::_handle_connection_failure(const std::string& stream_id, bool opening) {
    _media_gate_open.erase(stream_id);
    if (_retry_running) {
        logger()->debug("Reconnection already in progress (stream: {})", stream_id);
        // One renewal at a time: this stream's comes after the running one (or, for the stream
        // the running one serves, once it has ended).
        if (std::find(_recovery_pending.begin(), _recovery_pending.end(), stream_id) == _recovery_pending.end()) {
            _recovery_pending.push_back(stream_id);
        }
        return;
    }
    if (!_event_loop) return;
    if (opening) {
        logger()->warn("Relay session could not open, retrying (stream: {})...", stream_id);
    } else {
        logger()->warn("Twitch connection lost, attempting to reconnect (stream: {})...", stream_id);
    }
    _relaying = false;
    _fail_count = 0;
    _retry_running = true;
    _retry_stream = stream_id;
    spawn_logged(*_event_loop, _reconnect_to_twitch(stream_id), logger(), "Reconnection");
}

bool StreamController::_renewal_wanted(const std::string& stream_id, const rtmp::RelayForwarder* relay) const {
    // A stream that has left keeps its buffer while its tail drains, and its session with it.
    const bool feeding = _stream_is_connected(stream_id) || _stream_buffers.contains(stream_id);
    return _running && feeding && _relay_for(stream_id).get() == relay;
}

boost::asio::awaitable<void> StreamController::_reconnect_to_twitch(std::string stream_id) {
    auto relay = _relay_for(stream_id);
    const std::weak_ptr<int> alive = _lifetime;
    bool on_schedule = false;  // the attempts ran out while the encoder still publishes
    if (!relay) {
        logger()->error("No forwarder instance available for reconnection (stream: {})", stream_id);
    } else {
        std::string error;
        bool failed = false;
        try {
            const bool ok = co_await relay->reconnect();
            if (ok && !_renewal_wanted(stream_id, relay.get())) {
                // The stream or the service ended during the renewal: nobody would feed this session.
                logger()->info("Stream ended during reconnection; closing the renewed session (stream: {})", stream_id);
                relay->abandon();
                co_await relay->disconnect();
                _unregister_relay(stream_id, relay.get());
            } else if (ok) {
                logger()->info("Successfully reconnected (stream: {})", stream_id);
                _relaying = true;
                _begin_session(stream_id, true);
            } else if (!_renewal_wanted(stream_id, relay.get())) {
                logger()->info("Reconnection ended: the stream or the service stopped (stream: {})", stream_id);
                _relaying = false;
                _unregister_relay(stream_id, relay.get());
            } else {
                logger()->error("Failed to reconnect after all attempts (stream: {})", stream_id);
                _relaying = false;
                _last_relay_error = relay->last_connection_error().value_or("Reconnection failed");
                on_schedule = true;
            }
        } catch (const std::exception& e) {
            failed = true;
            error = error_text(e);
        }
        if (failed) {
            logger()->error("Error during reconnection (stream: {}): {}", stream_id, log_safe(error, 500));
            _relaying = false;
            _last_relay_error = utf8_lenient(error);
            _unregister_relay(stream_id, relay.get());
        }
    }
    if (!alive.lock()) co_return;
    if (!on_schedule) {
        _retry_running = false;
        _retry_stream.clear();
        // A session that broke again while this renewal still ran (its first sends) is renewed now.
        std::erase(_recovery_pending, stream_id);
        if (relay && !relay->is_connected() && _renewal_wanted(stream_id, relay.get())) {
            _handle_connection_failure(stream_id);
        }
        _start_pending_recovery();
        co_return;
    }
    _retry_running = false;
    _retry_stream.clear();
    _start_pending_recovery();

    // The encoder still publishes: keep trying, without holding up other streams' renewals.
    logger()->info("Retrying the session every {:.0f}s while the encoder publishes (stream: {})",
                   relay->timing().retry_interval, stream_id);
    std::string error;
    try {
        const bool ok = co_await relay->retry_on_schedule();
        if (!alive.lock()) co_return;
        if (ok && _renewal_wanted(stream_id, relay.get())) {
            logger()->info("Successfully reconnected (stream: {})", stream_id);
            _relaying = true;
            _begin_session(stream_id, true);
        } else {
            if (ok) {
                relay->abandon();
                co_await relay->disconnect();
            }
            logger()->info("Retrying ended: the stream or the service stopped (stream: {})", stream_id);
            _unregister_relay(stream_id, relay.get());
        }
        co_return;
    } catch (const std::exception& e) {
        error = error_text(e);
    }
    logger()->error("Error during reconnection (stream: {}): {}", stream_id, log_safe(error, 500));
    _last_relay_error = utf8_lenient(error);
    _unregister_relay(stream_id, relay.get());
}

void StreamController::_begin_session(const std::string& stream_id, bool renewal) {
    _last_relay_error.reset();
    if (renewal) _reset_relay_baselines(stream_id);
    // The timeline restarts before anything is sent, so it never goes backwards.
    routing::restart_timeline(_timeline(), stream_id, wall_now());
    auto feed = _feed_for(stream_id);
    const bool whole = feed->replay_whole();
    const size_t replayed = feed->start_session(renewal, monotonic_now());
    if (renewal && replayed > 0) {
        logger()->info("Sending again the {} frame(s) since the last key frame (stream: {})", replayed, stream_id);
    } else if (renewal && !whole) {
        logger()->info("Frames since the last key frame are not all kept; the session starts at the next key frame (stream: {})",
                       stream_id);
    }
    _media_gate_open.set(stream_id, true);
    _start_drain(stream_id);
}

void StreamController::_start_pending_recovery() {
    while (!_recovery_pending.empty() && !_retry_running) {
        const std::string next = _recovery_pending.front();
        _recovery_pending.erase(_recovery_pending.begin());
        auto relay = _relay_for(next);
        if (relay && !relay->is_reconnecting() && !relay->is_connected() && !_relay_openings.contains(next) &&
            _renewal_wanted(next, relay.get())) {
            _handle_connection_failure(next);
        }
    }
}

void StreamController::_reset_relay_baselines(const std::string&) {
    std::vector<std::pair<std::string, std::shared_ptr<rtmp::RelayForwarder>>> relays;
    {
        std::lock_guard lock(_stream_relays_mutex);
        for (auto& [id, relay] : _stream_relays) relays.emplace_back(id, relay);
    }
    for (auto& [id, relay] : relays) {
        if (relay->stats().packets_sent == 0) {
            logger()->debug("Relay baseline packets_sent is 0 for stream {}; relay stats may not be initialized yet", id);
        }
    }
    _last_forward_counters.reset();
    _forward_gap_total = 0;
}

}  // namespace tv
