// GET /api/status: the media path's snapshot and the service's own fields, read in one turn of
// the loop (no suspension), so two requests never interleave.
#include <string>

#include "common/clock.h"
#include "common/text.h"
#include "control/status.h"
#include "control/control_service.h"

namespace tv {

namespace control {

ordered_json status_reply(const routing::StatusSnapshot& media, const ServiceStatus& service, double now) {
    const routing::StreamFigures& figures = media.figures;
    const std::string overlay_mode = !media.connected      ? "disconnected"
                                     : media.building      ? "building_delay"
                                     : media.target_delay_ms > 0 ? "delayed"
                                                                 : "live";
    // The run's time: from its first publish to its end (it stops counting once the run ended).
    ordered_json uptime = 0;
    if (media.since) uptime = media.ended_at.value_or(now) - *media.since;

    ordered_json reply;
    reply["is_connected"] = media.connected;
    reply["is_running"] = media.running;
    reply["mode"] = media.mode;
    reply["overlay_mode"] = overlay_mode;
    reply["target_delay_ms"] = media.target_delay_ms;
    // The delay the buffers actually apply, not the requested one.
    reply["current_delay_ms"] = media.applied_delay_ms;
    reply["is_building"] = media.building;
    reply["packets_received"] = figures.received;
    reply["packets_sent"] = figures.released;
    reply["packets_dropped"] = figures.dropped;
    reply["packets_lost_total"] = figures.lost();
    // Every frame the sessions did not send is counted where it was lost: no sampled gap remains.
    reply["forward_gap_packets"] = 0;
    reply["packet_loss_pct"] = figures.loss_pct();
    reply["bytes_received"] = media.ingest.bytes_received;
    reply["bytes_sent"] = media.ingest.bytes_sent;
    reply["video_frames"] = media.ingest.video_frames;
    reply["audio_frames"] = media.ingest.audio_frames;
    reply["buffer_duration_ms"] = media.buffer_span_ms;
    reply["start_time"] = media.since ? ordered_json(*media.since) : ordered_json(nullptr);
    reply["uptime_seconds"] = uptime;
    reply["version"] = service.version;
    reply["update_available"] = service.update_available;
    reply["is_forwarding"] = media.is_forwarding;
    reply["twitch_server"] = service.twitch_server;
    reply["forward_server"] = service.forward_server;
    reply["use_custom_rtmp"] = service.use_custom_rtmp;
    reply["has_stream_key"] = service.has_stream_key;
    reply["active_streams"] = media.active_streams;
    reply["overlay"] = service.overlay;

    const routing::RelayView& relay = media.relay;
    const ordered_json error = relay.error ? ordered_json(*relay.error) : ordered_json(nullptr);
    // Forwarding figures while every published stream's session is open, the set `is_forwarding`
    // speaks of; they count the run's streams, like the packet figures above.
    if (media.is_forwarding) {
        reply["is_reconnecting"] = media.is_reconnecting;
        reply["reconnect_attempts"] = media.is_reconnecting ? media.reconnect_attempts : 0;
        reply["last_connection_error"] = error;
        reply["forward_packets_sent"] = figures.forwarded;
        reply["forward_bytes_sent"] = figures.forwarded_bytes;
    }

    // Where the encoder publishes, with the port actually in use (the page shows it).
    reply["encoder_url"] = media.encoder_url;
    reply["figures"] = ordered_json{{"scope", routing::scope_name(media.scope)},
                                    {"since", media.since ? ordered_json(*media.since) : ordered_json(nullptr)},
                                    {"ended_at", media.ended_at ? ordered_json(*media.ended_at) : ordered_json(nullptr)},
                                    {"received", figures.received},
                                    {"released", figures.released},
                                    {"dropped", figures.dropped},
                                    {"not_forwarded", figures.not_forwarded},
                                    {"forwarded", figures.forwarded},
                                    {"forwarded_bytes", figures.forwarded_bytes},
                                    {"repeated", figures.repeated},
                                    {"skipped", figures.skipped},
                                    {"lost", figures.lost()},
                                    {"loss_pct", figures.loss_pct()}};
    reply["relay"] = ordered_json{
        {"state", routing::relay_state_name(relay.state)},
        {"error", error},
        {"next_attempt_in_s", relay.next_attempt_in_s ? ordered_json(*relay.next_attempt_in_s) : ordered_json(nullptr)},
        {"attempts", relay.attempts},
        {"queued_ms", relay.queued_ms},
        {"session_server", relay.session_server ? ordered_json(*relay.session_server) : ordered_json(nullptr)},
        {"reason", relay.reason ? ordered_json(*relay.reason) : ordered_json(nullptr)}};

    // Failures the page must show, after the keys above and only while they stand.
    if (!media.is_forwarding && relay.state == routing::RelayState::failing) {
        if (relay.error) reply["last_connection_error"] = *relay.error;
        if (media.is_reconnecting) {
            reply["is_reconnecting"] = true;
            reply["reconnect_attempts"] = media.reconnect_attempts;
        }
    }
    if (media.ingest_error) reply["ingest_error"] = utf8_lenient(*media.ingest_error);
    // Encoder connections the ingest closed or refused to stay within its bounds.
    if (media.turned_away.closed > 0 || media.turned_away.refused > 0)
        reply["ingest_turned_away"] = ordered_json{{"closed", media.turned_away.closed},
                                                   {"refused", media.turned_away.refused}};
    // Published streams the direct mode does not relay while another holds its one session.
    if (media.streams_waiting_for_slot > 0) reply["streams_waiting_for_slot"] = media.streams_waiting_for_slot;
    if (service.settings_error) reply["settings_error"] = utf8_lenient(*service.settings_error);
    // The settings file found unreadable: the service runs on defaults, and the user learns where
    // the old file is.
    if (!service.settings_unreadable.is_null()) reply["settings_unreadable"] = service.settings_unreadable;
    // A delay held short of the one asked for, because the media budget was reached.
    if (media.memory_limited) reply["memory_limited"] = true;
    return reply;
}

ApiReply ControlService::_api_status() {
    control::ServiceStatus service;
    service.version = _version;
    if (auto pending = pending_update()) {
        service.update_available = ordered_json{{"version", pending->version}, {"release_notes", pending->release_notes}};
        if (pending->failed_attempt) service.update_available["failed_attempt"] = true;
    }
    service.twitch_server = _media->ingest_url();
    service.forward_server = _media->forward_server_url();
    service.use_custom_rtmp = _media->destination().use_custom_rtmp;
    service.has_stream_key = !_media->forward_stream_key().empty();
    service.overlay = _widget_settings;
    service.settings_error = _settings_error;
    if (_settings_unreadable) {
        const auto& unreadable = *_settings_unreadable;
        service.settings_unreadable = ordered_json{
            {"reason", unreadable.reason},
            {"file", utf8_lenient(unreadable.file)},
            {"kept_as", unreadable.kept_as ? ordered_json(utf8_lenient(*unreadable.kept_as)) : ordered_json(nullptr)}};
    }
    return {200, status_reply(_media->snapshot(), service, wall_now())};
}

}  // namespace control
}  // namespace tv
