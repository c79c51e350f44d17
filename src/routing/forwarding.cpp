// Forwarding of released frames onto the session timeline, and recovery of a failing session.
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

boost::asio::awaitable<void> StreamController::_forward_video(std::string stream_id, PacketPtr frame) {
    auto relay = _relay_for(stream_id);
    if (!relay || !frame) co_return;
    // Nothing of a new or renewed session goes out before its headers and metadata.
    if (!_media_gate_open.contains(stream_id)) co_return;
    const auto r = routing::rebase_timestamp(_timeline(), stream_id, true, frame->pts, wall_now());
    if (r.anchored && frame->pts) logger()->info("Video PTS offset set: {}ms (stream: {})", *frame->pts, stream_id);
    if (r.regressed_from) {
        logger()->debug("Video PTS regression detected (incoming ts={}, last={}); re-anchored to {} (stream: {})",
                        *r.regressed_from, r.last, r.ts, stream_id);
    }
    const bool ok = co_await relay->send_video(frame->data, r.ts);
    if (ok) {
        _fail_count = 0;
        co_return;
    }
    ++_fail_count;
    if (_fail_count >= _max_fails && !_retry_running) {
        logger()->warn("Video send failed {} times consecutively, triggering reconnection (stream: {})", _fail_count,
                       stream_id);
        _handle_connection_failure(stream_id);
    } else if (!relay->is_connected() && !relay->is_reconnecting() && _relay_for(stream_id) == relay) {
        // The session broke: no more frames will be posted for it, so renew it now.
        _handle_connection_failure(stream_id);
    }
}

boost::asio::awaitable<void> StreamController::_forward_audio(std::string stream_id, PacketPtr frame) {
    auto relay = _relay_for(stream_id);
    if (!relay || !frame) co_return;
    if (!_media_gate_open.contains(stream_id)) co_return;
    const auto r = routing::rebase_timestamp(_timeline(), stream_id, false, frame->pts, wall_now());
    if (r.anchored && frame->pts) logger()->info("Audio PTS offset set: {}ms (stream: {})", *frame->pts, stream_id);
    if (r.regressed_from) {
        logger()->debug("Audio PTS regression detected (incoming ts={}, last={}); re-anchored to {} (stream: {})",
                        *r.regressed_from, r.last, r.ts, stream_id);
    }
    const bool ok = co_await relay->send_audio(frame->data, r.ts);
    if (ok) co_return;
    if (_fail_count == 0) {
        logger()->debug("Audio send failed, but waiting for video failure confirmation (stream: {})", stream_id);
    }
    if (!relay->is_connected() && !relay->is_reconnecting() && _relay_for(stream_id) == relay) {
        _handle_connection_failure(stream_id);
    }
}

void StreamController::_handle_connection_failure(const std::string& stream_id) {
    if (_retry_running) {
        logger()->debug("Reconnection already in progress (stream: {})", stream_id);
        // One renewal at a time: this stream's comes after the running one.
        if (stream_id != _retry_stream &&
            std::find(_recovery_pending.begin(), _recovery_pending.end(), stream_id) == _recovery_pending.end()) {
            _recovery_pending.push_back(stream_id);
        }
        return;
    }
    if (!_event_loop) return;
    logger()->warn("Twitch connection lost, attempting to reconnect (stream: {})...", stream_id);
    _relaying = false;
    _fail_count = 0;
    _retry_running = true;
    _retry_stream = stream_id;
    _media_gate_open.erase(stream_id);
    spawn_logged(*_event_loop, _reconnect_to_twitch(stream_id), logger(), "Reconnection");
}

boost::asio::awaitable<void> StreamController::_reconnect_to_twitch(std::string stream_id) {
    auto relay = _relay_for(stream_id);
    if (!relay) {
        logger()->error("No forwarder instance available for reconnection (stream: {})", stream_id);
    } else {
        std::string error;
        bool failed = false;
        try {
            const bool ok = co_await relay->reconnect();
            if (ok && (!_running || !_stream_is_connected(stream_id) || _relay_for(stream_id) != relay)) {
                // The stream or the service ended during the renewal: nobody would feed this session.
                logger()->info("Stream ended during reconnection; closing the renewed session (stream: {})", stream_id);
                relay->abandon();
                co_await relay->disconnect();
                _unregister_relay(stream_id, relay.get());
            } else if (ok) {
                logger()->info("Successfully reconnected (stream: {})", stream_id);
                _relaying = true;
                _last_relay_error.reset();
                _reset_relay_baselines(stream_id);
                // The timeline restarts before anything is sent, so it never goes backwards.
                routing::restart_timeline(_timeline(), stream_id, wall_now());
                _headers_held.erase(stream_id);
                co_await _replay_init_frames(stream_id, relay);
                co_await _send_held_headers(stream_id, relay);
                if (_relay_for(stream_id) == relay) _media_gate_open.set(stream_id, true);
            } else {
                logger()->error("Failed to reconnect after all attempts (stream: {})", stream_id);
                _relaying = false;
                _last_relay_error = relay->last_connection_error().value_or("Reconnection failed");
                _unregister_relay(stream_id, relay.get());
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
    _retry_running = false;
    _retry_stream.clear();
    _start_pending_recovery();
}

boost::asio::awaitable<void> StreamController::_replay_init_frames(const std::string& stream_id,
                                                                   std::shared_ptr<rtmp::RelayForwarder> relay) {
    co_await _resend_sequence_headers(stream_id, relay);
    if (auto* metadata = _stream_metadata.get(stream_id)) {
        SharedBytes body = *metadata;
        logger()->info("Resending metadata (stream: {})", stream_id);
        // Named, never a conditional temporary inside co_await (g++ 12 destroys those twice).
        if (_is_twitch_direct()) body = _modify_audio_track_metadata(body);
        co_await relay->send_metadata(body);
    }
}

boost::asio::awaitable<void> StreamController::_send_held_headers(const std::string& stream_id,
                                                                  std::shared_ptr<rtmp::RelayForwarder> relay) {
    // Bounded: an encoder cannot keep a session from ever opening its media gate.
    for (int round = 0; round < 3 && _headers_held.contains(stream_id); ++round) {
        _headers_held.erase(stream_id);
        if (_relay_for(stream_id) != relay || !relay->is_connected()) co_return;
        co_await _resend_sequence_headers(stream_id, relay);
    }
}

boost::asio::awaitable<void> StreamController::_resend_sequence_headers(const std::string& stream_id,
                                                                        std::shared_ptr<rtmp::RelayForwarder> relay) {
    auto log = logger();
    if (auto* video = _stream_video_init.get(stream_id)) {
        SharedBytes header = *video;
        log->info("Resending video sequence header (stream: {})", stream_id);
        co_await relay->send_video(header, 0);
    }
    if (_is_twitch_direct()) {
        if (auto* aac = _stream_audio_init.get(stream_id)) {
            SharedBytes header = *aac;
            log->info("Resending AAC audio sequence header (stream: {})", stream_id);
            co_await relay->send_audio(header, 0);
        }
        if (auto* ex = _stream_audio_init_ex.get(stream_id)) {
            SharedBytes header = *ex;
            log->info("Resending Enhanced RTMP audio sequence header (stream: {})", stream_id);
            co_await relay->send_audio(header, 0);
        }
    } else if (auto* aac = _stream_audio_init.get(stream_id)) {
        SharedBytes header = *aac;
        log->info("Resending AAC audio sequence header for custom RTMP (stream: {})", stream_id);
        co_await relay->send_audio(header, 0);
    }
}

void StreamController::_start_pending_recovery() {
    while (!_recovery_pending.empty() && !_retry_running) {
        const std::string next = _recovery_pending.front();
        _recovery_pending.erase(_recovery_pending.begin());
        auto relay = _relay_for(next);
        if (relay && !relay->is_connected() && !relay->is_reconnecting() && _stream_is_connected(next)) {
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
