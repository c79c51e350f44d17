// GET /api/status: state of the whole system and the loss figures, computed in one turn of the
// loop (no suspension), so two requests never interleave.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/clock.h"
#include "common/log.h"
#include "common/numeric.h"
#include "common/text.h"
#include "control/status.h"
#include "rtmp/ingest_server.h"
#include "control/control_service.h"
#include "routing/stream_controller.h"

namespace tv {

namespace control {

int64_t _safe_int_conversion(const ordered_json& value, const std::string& label) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        uint64_t v = value.get<uint64_t>();
        return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                 : static_cast<int64_t>(v);
    }
    auto logger = log::get("server");
    const char* type_name = value.is_number_float() ? "float"
                            : value.is_string()     ? "str"
                            : value.is_null()       ? "NoneType"
                            : value.is_array()      ? "list"
                                                    : "dict";
    std::string raw = value.is_string() ? log_safe(value.get<std::string>())
                      : value.is_null() ? std::string("None")
                      : value.is_number_float() ? py_float_repr(value.get<double>())
                                                : log_safe(py_dumps(value));
    std::optional<int64_t> coerced;
    if (value.is_number_float()) {
        coerced = checked_trunc(value.get<double>());
    } else if (value.is_string()) {
        std::string text = trim(value.get<std::string>());
        if (!text.empty()) {
            size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
            bool digits = i < text.size() &&
                          std::all_of(text.begin() + static_cast<long>(i), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (digits) {
                errno = 0;
                long long v = std::strtoll(text.c_str(), nullptr, 10);
                if (errno == 0) coerced = v;
            }
        }
    }
    if (coerced) {
        logger->debug("Coerced {} stat to int: raw={} (type={}), coerced={}", label, raw, type_name, *coerced);
        return *coerced;
    }
    logger->debug("Unexpected {} stat value: {} (type={}), defaulting to 0", label, raw, type_name);
    return 0;
}

double pct(int64_t numer, int64_t denom) {
    if (denom <= 0) return 0.0;
    double product = static_cast<double>(numer) / static_cast<double>(denom) * 100.0;
    // printf rounds the exact binary value half to even, as Python's round() does.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", product);
    return std::strtod(buf, nullptr);
}

LossFigures update_loss_state(const LossInputs& in, std::optional<ordered_json>& last_forward_counters,
                              int64_t& forward_gap_total) {
    auto logger = log::get("server");
    // Drop percentage over what the buffers received (the ingest count before any buffer exists).
    const int64_t denom = in.frames_received > 0 ? in.frames_received : in.ingest_packets_received;
    const double drop_pct = pct(in.frames_dropped, denom);
    double forward_gap_pct = 0.0;

    // Forward gap of the interval since the previous request.
    if (!in.any_relay_connected) {
        last_forward_counters.reset();
        forward_gap_total = 0;
    } else if (!last_forward_counters) {
        last_forward_counters = ordered_json{{"buffer", in.frames_sent}, {"relay", in.total_relay_packets_sent},
                                             {"pending", in.frames_on_their_way}, {"accounted", in.frames_accounted}};
    } else {
        const ordered_json& sample = *last_forward_counters;
        const int64_t prev_buf = sample.value("buffer", int64_t{0});
        const int64_t prev_relay = sample.value("relay", int64_t{0});
        const int64_t prev_pending = sample.value("pending", int64_t{0});
        const int64_t prev_accounted = sample.value("accounted", int64_t{0});
        // What left the way to the relays in the interval: released, less what is still on its way
        // (a frame caught between the buffer and the relay at a sample is not lost).
        // What the media path accounted for itself (counted lost there, or no packet) is no gap.
        const int64_t buf_raw_delta =
            in.frames_sent - prev_buf + prev_pending - in.frames_on_their_way - (in.frames_accounted - prev_accounted);
        const int64_t relay_raw_delta = in.total_relay_packets_sent - prev_relay;
        if (buf_raw_delta < 0 || relay_raw_delta < 0)
            logger->debug(
                "Counter reset detected for interval loss calc (buf_delta={}, relay_delta={}); clamping to 0",
                buf_raw_delta, relay_raw_delta);
        const int64_t buf_delta = std::max<int64_t>(0, buf_raw_delta);
        int64_t relay_delta = std::max<int64_t>(0, relay_raw_delta);
        const bool is_relay_warming_up = relay_delta == 0 && prev_relay == 0;
        if (buf_delta > 0 && !is_relay_warming_up) {
            if (relay_delta > buf_delta) {
                logger->warn(
                    "Relay delta ahead of buffer delta (relay_delta={}, buf_delta={}); capping for loss math.",
                    relay_delta, buf_delta);
                relay_delta = buf_delta;
            }
            const int64_t forward_gap = buf_delta - relay_delta;
            forward_gap_total += forward_gap;
            forward_gap_pct = pct(forward_gap, buf_delta);
        }
        last_forward_counters = ordered_json{{"buffer", in.frames_sent}, {"relay", in.total_relay_packets_sent},
                                             {"pending", in.frames_on_their_way}, {"accounted", in.frames_accounted}};
    }

    const double forward_gap_total_pct = pct(forward_gap_total, in.frames_sent);
    const double effective_forward_gap_pct = std::max(forward_gap_total_pct, forward_gap_pct);
    // Frames released while no session could take them are lost too, relay or not.
    const double path_lost_pct = pct(in.frames_lost, in.frames_sent);
    LossFigures out;
    out.packet_loss_pct = std::max({drop_pct, effective_forward_gap_pct, path_lost_pct});
    out.total_packets_lost = in.frames_dropped + forward_gap_total + in.frames_lost;
    return out;
}

}  // namespace control

double control::ControlService::_pct(int64_t numer, int64_t denom) { return control::pct(numer, denom); }

control::ApiReply control::ControlService::_api_status() {
    StreamController& c = *_controller;

    // 1. ingest figures
    const rtmp::ConnectionStats ingest = c._ingest_server ? c._ingest_server->stats() : rtmp::ConnectionStats{};

    // 2. buffer sums (streams that run: an ended stream's buffer has left the table)
    int64_t frames_sent = 0, frames_dropped = 0, frames_received = 0, longest_span = 0, applied_delay = 0;
    bool is_buffering = false;
    bool memory_limited = false;
    for (const auto& stream : c._running_streams()) {
        const auto& buffer = stream->buffer;
        const QueueStats video = buffer->stats().video;
        const QueueStats audio = buffer->stats().audio;
        frames_sent += static_cast<int64_t>(video.frames_sent + audio.frames_sent);
        frames_dropped += static_cast<int64_t>(video.frames_dropped + audio.frames_dropped);
        frames_received += static_cast<int64_t>(video.frames_received + audio.frames_received);
        longest_span = std::max(longest_span, video.span_ms);
        if (video.is_running) applied_delay = std::max(applied_delay, video.applied_delay_ms);
        if (audio.is_running) applied_delay = std::max(applied_delay, audio.applied_delay_ms);
        if (buffer->is_buffering()) is_buffering = true;
        if (buffer->is_memory_limited()) memory_limited = true;
    }

    // 3. overlay mode
    std::string overlay_mode = !c._connected     ? "disconnected"
                               : is_buffering  ? "building_delay"
                               : c._delay_ms > 0 ? "delayed"
                                               : "live";

    // 4. relay totals over connected relays
    int64_t total_relay_packets_sent = 0;
    bool any_relay_connected = false;
    // (One read of each session: the same set for every figure below.)
    std::vector<std::shared_ptr<rtmp::RelayForwarder>> relays;
    for (const auto& stream : c._streams_with_relay()) relays.push_back(stream->relay());
    for (const auto& relay : relays) {
        if (!relay || !relay->is_connected()) continue;
        any_relay_connected = true;
        total_relay_packets_sent +=
            control::_safe_int_conversion(ordered_json(relay->stats().packets_sent), "relay.packets_sent");
    }

    // 5.-7. loss figures
    control::LossInputs loss_in;
    loss_in.frames_sent = frames_sent;
    loss_in.frames_dropped = frames_dropped;
    loss_in.frames_received = frames_received;
    loss_in.ingest_packets_received = static_cast<int64_t>(ingest.packets_received);
    loss_in.any_relay_connected = any_relay_connected;
    loss_in.total_relay_packets_sent = total_relay_packets_sent;
    loss_in.frames_on_their_way = c._frames_on_their_way();
    loss_in.frames_accounted = c._frames_accounted();
    loss_in.frames_lost = static_cast<int64_t>(c._frames_lost);
    const control::LossFigures loss = control::update_loss_state(loss_in, c._last_forward_counters, c._forward_gap_total);
    const double packet_loss_pct = loss.packet_loss_pct;
    const int64_t total_packets_lost = loss.total_packets_lost;

    // 9. assembly (the forwarding figures of step 8 merged in below)
    ordered_json update = nullptr;
    if (auto pending = pending_update()) {
        update = ordered_json{{"version", pending->version}, {"release_notes", pending->release_notes}};
        if (pending->failed_attempt) update["failed_attempt"] = true;
    }
    ordered_json reply;
    reply["is_connected"] = c._connected;
    reply["is_running"] = c._running;
    reply["mode"] = c._mode;
    reply["overlay_mode"] = overlay_mode;
    reply["target_delay_ms"] = c._delay_ms;
    // The delay the buffers actually apply, not the requested one.
    reply["current_delay_ms"] = applied_delay;
    reply["is_building"] = is_buffering;
    reply["packets_received"] = ingest.packets_received;
    reply["packets_sent"] = frames_sent;
    reply["packets_dropped"] = frames_dropped;
    reply["packets_lost_total"] = total_packets_lost;
    reply["forward_gap_packets"] = c._forward_gap_total;
    reply["packet_loss_pct"] = packet_loss_pct;
    reply["bytes_received"] = ingest.bytes_received;
    reply["bytes_sent"] = ingest.bytes_sent;
    reply["video_frames"] = ingest.video_frames;
    reply["audio_frames"] = ingest.audio_frames;
    reply["buffer_duration_ms"] = longest_span;
    reply["start_time"] = c._started_at ? ordered_json(*c._started_at) : ordered_json(nullptr);
    reply["uptime_seconds"] = c._started_at ? ordered_json(wall_now() - *c._started_at) : ordered_json(0);
    reply["version"] = _version;
    reply["update_available"] = update;
    reply["is_forwarding"] = c._relaying;
    reply["twitch_server"] = c._ingest_url();
    reply["forward_server"] = c._forward_server_url();
    reply["use_custom_rtmp"] = c._use_custom_rtmp;
    reply["has_stream_key"] = !c._forward_stream_key().empty();
    reply["active_streams"] = c._running_streams().size();
    reply["overlay"] = _widget_settings;

    // 8. forwarding figures of the first connected relay
    if (any_relay_connected) {
        std::shared_ptr<rtmp::RelayForwarder> reporting;
        uint64_t bytes_sent = 0;
        for (const auto& relay : relays) {
            if (!relay || !relay->is_connected()) continue;
            if (!reporting) reporting = relay;
            bytes_sent += relay->stats().bytes_sent;
        }
        if (reporting) {
            // The worst session speaks: one that is not connected (refused, being renewed) shows
            // its state and error even while another stream forwards.
            std::shared_ptr<rtmp::RelayForwarder> failing;
            for (const auto& relay : relays) {
                if (relay && !relay->is_connected() && !failing) failing = relay;
            }
            const auto& shown = failing ? failing : reporting;
            const bool reconnecting = shown->is_reconnecting();
            auto error = shown->last_connection_error();
            if (failing && !error) error = c._last_relay_error;
            reply["is_forwarding"] = !failing;
            reply["is_reconnecting"] = reconnecting;
            reply["reconnect_attempts"] = reconnecting ? shown->reconnect_attempts() : 0;
            reply["last_connection_error"] = error ? ordered_json(utf8_lenient(*error)) : ordered_json(nullptr);
            reply["forward_server"] = c._forward_server_url();
            reply["forward_packets_sent"] = total_relay_packets_sent;
            reply["forward_bytes_sent"] = bytes_sent;
        }
    }

    // Where the encoder publishes, with the port actually in use (the page shows it).
    reply["encoder_url"] = "rtmp://" + c.bind_host + ":" + std::to_string(c.ingest_port) + "/live";

    // Failures the page must show, after the keys above and only while they stand. A relay that is not connected still
    // has its last error: a renewal's latest failure, else the last opening that failed.
    if (!reply.contains("last_connection_error")) {
        std::optional<std::string> relay_error;
        for (const auto& relay : relays) {
            if (relay && !relay->is_connected()) relay_error = relay->last_connection_error();
            if (relay_error) break;
        }
        if (!relay_error) relay_error = c._last_relay_error;
        if (relay_error) reply["last_connection_error"] = utf8_lenient(*relay_error);
    }
    // A session being renewed or retried while none is connected: the page says it is trying.
    if (!any_relay_connected) {
        for (const auto& relay : relays) {
            if (!relay || !relay->is_reconnecting()) continue;
            reply["is_reconnecting"] = true;
            reply["reconnect_attempts"] = relay->reconnect_attempts();
            break;
        }
    }
    if (c._ingest_error) reply["ingest_error"] = utf8_lenient(*c._ingest_error);
    // Encoder connections the ingest closed or refused to stay within its bounds (a local program
    // holding its places or memory), once there were any.
    if (c._ingest_server) {
        const rtmp::TurnedAway away = c._ingest_server->turned_away();
        if (away.closed > 0 || away.refused > 0)
            reply["ingest_turned_away"] = ordered_json{{"closed", away.closed}, {"refused", away.refused}};
    }
    // Published streams the direct mode does not relay while another holds its one session.
    if (const size_t waiting = c._direct_waiting().size(); waiting > 0) reply["streams_waiting_for_slot"] = waiting;
    if (_settings_error) reply["settings_error"] = utf8_lenient(*_settings_error);
    // The settings file found unreadable: the service runs on defaults, and the user learns
    // where the old file is.
    if (_settings_unreadable) {
        const auto& unreadable = *_settings_unreadable;
        reply["settings_unreadable"] = ordered_json{
            {"reason", unreadable.reason},
            {"file", utf8_lenient(unreadable.file)},
            {"kept_as", unreadable.kept_as ? ordered_json(utf8_lenient(*unreadable.kept_as)) : ordered_json(nullptr)}};
    }
    // A delay held short of the one asked for, because the media budget was reached.
    if (memory_limited) reply["memory_limited"] = true;
    return {200, std::move(reply)};
}

}  // namespace tv
