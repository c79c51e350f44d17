// The media path read into one StatusSnapshot, in one turn of the loop.
#include <algorithm>

#include "common/clock.h"
#include "common/text.h"
#include "routing/stream_controller.h"

namespace tv {
namespace {

using routing::RelayState;
using routing::StreamState;

// Worst first: what the page must show before anything else.
int severity(RelayState state) {
    switch (state) {
        case RelayState::failing: return 5;
        case RelayState::slow: return 4;
        case RelayState::connecting: return 3;
        case RelayState::no_destination: return 2;
        case RelayState::forwarding: return 1;
        case RelayState::idle: break;
    }
    return 0;
}

// How far the destination is behind, in ms: the longer of how long the oldest frame waiting for
// the session has waited, and what the bytes it has not acknowledged are worth at the rate the
// stream is sent (on the clock: a jump in the encoder's timestamps is no backlog).
int64_t queued_ms(const routing::EncoderStream& stream, const rtmp::RelayForwarder* relay, double now) {
    int64_t waited = 0;
    if (const auto& feed = stream.feed_if_any()) {
        auto& held = feed->held();
        for (size_t i = 0; i < held.size(); ++i) {
            const auto& frame = held.at(i);
            if (frame.extra || frame.held_at <= 0) continue;
            waited = std::max<int64_t>(0, static_cast<int64_t>((now - frame.held_at) * 1000.0));
            break;
        }
    }
    int64_t unacknowledged = 0;
    const auto bytes = relay ? relay->unacknowledged_bytes() : std::nullopt;
    const auto bytes_per_ms = stream.send_rate.bytes_per_ms();
    if (bytes && bytes_per_ms && *bytes_per_ms > 0)
        unacknowledged = static_cast<int64_t>(static_cast<double>(*bytes) / *bytes_per_ms);
    return std::max(waited, unacknowledged);
}

// Why a published stream with a destination has no session on its way: a session opens once the
// encoder has given its video's width and height. None while that may still come.
std::optional<std::string> no_session_reason(const routing::EncoderStream& stream) {
    const auto conn = stream.connection.lock();
    if (!conn || (conn->video_width().value_or(0) != 0 && conn->video_height().value_or(0) != 0)) return std::nullopt;
    const rtmp::ConnectionStats& stats = conn->stats();
    if (stats.video_frames > 0) return "The encoder sends video without its width and height; the session opens once it gives them";
    if (stats.audio_frames > 0) return "The encoder sends no video; the session opens when it publishes video";
    return std::nullopt;
}

}  // namespace

routing::StatusSnapshot StreamController::snapshot() const {
    routing::StatusSnapshot out;
    out.running = _running;
    out.ingest_error = _ingest_error;
    out.encoder_url = "rtmp://" + bind_host + ":" + std::to_string(ingest_port) + "/live";
    if (_ingest_server) {
        out.ingest = _ingest_server->stats();
        out.turned_away = _ingest_server->turned_away();
    }

    out.connected = _connected;
    out.target_delay_ms = _delay_ms;
    for (const auto& stream : _running_streams()) {
        const auto& buffer = stream->buffer;
        const BufferStats stats = buffer->stats();
        out.buffer_span_ms = std::max(out.buffer_span_ms, stats.video.span_ms);
        if (stats.video.is_running) out.applied_delay_ms = std::max(out.applied_delay_ms, stats.video.applied_delay_ms);
        if (stats.audio.is_running) out.applied_delay_ms = std::max(out.applied_delay_ms, stats.audio.applied_delay_ms);
        out.building = out.building || buffer->is_buffering();
        out.memory_limited = out.memory_limited || buffer->is_memory_limited();
        ++out.active_streams;
    }
    out.mode = _mode;
    out.streams_waiting_for_slot = _direct_waiting().size();

    // The run's figures: its ended streams', and those of its streams still in the table.
    out.figures = _ended_figures;
    bool live = false;
    for (const auto& [id, stream] : _streams) {
        if (!stream->in_run) continue;
        live = true;
        out.figures += stream->figures_now();
    }
    out.figures.on_their_way += _released_in_flight.load();
    out.since = _run_since;
    out.ended_at = live ? std::nullopt : _run_ended_at;
    out.scope = live ? routing::FiguresScope::live
                     : _run_since ? routing::FiguresScope::ended : routing::FiguresScope::none;

    // Sessions: each stream that publishes (or drains its tail) is judged; the worst speaks.
    const double now = monotonic_now();
    bool all_open = true;
    bool any_judged = false;
    for (const auto& [id, stream] : _streams) {
        const StreamState state = stream->state();
        if (!stream->publishing() && state != StreamState::draining) continue;
        if (state == StreamState::waiting_slot) continue;  // shown as waiting for the slot
        routing::RelayView view;
        const auto relay = stream->relay();
        // In the form the configured destination is shown in, so the two compare.
        if (relay) view.session_server = relay->server_url();
        if (relay && relay->is_connected()) {
            out.any_relay_connected = true;
            view.queued_ms = queued_ms(*stream, relay.get(), now);
            view.state = view.queued_ms >= routing::SLOW_DESTINATION_MS ? RelayState::slow : RelayState::forwarding;
        } else if (!_has_destination(*stream)) {
            view.state = RelayState::no_destination;
        } else {
            all_open = false;
            std::optional<std::string> error = relay ? relay->last_connection_error() : std::nullopt;
            if (!error) error = _last_relay_error;
            const bool failed = state == StreamState::renewing || state == StreamState::retrying ||
                                (relay && relay->is_reconnecting()) || (!relay && error);
            view.state = failed ? RelayState::failing : RelayState::connecting;
            if (failed) {
                view.error = error ? std::optional<std::string>(utf8_lenient(*error)) : std::nullopt;
                view.next_attempt_in_s = relay ? relay->next_attempt_in() : std::nullopt;
                view.attempts = relay ? relay->reconnect_attempts() : 0;
            } else if (!relay && state == StreamState::published) {
                view.reason = no_session_reason(*stream);
            }
            view.queued_ms = queued_ms(*stream, nullptr, now);
        }
        any_judged = any_judged || view.state != RelayState::no_destination;
        if (relay && relay->is_reconnecting()) {
            out.is_reconnecting = true;
            out.reconnect_attempts = std::max(out.reconnect_attempts, relay->reconnect_attempts());
        }
        if (severity(view.state) > severity(out.relay.state)) out.relay = std::move(view);
    }
    out.is_forwarding = any_judged && all_open && out.any_relay_connected;
    return out;
}

}  // namespace tv
