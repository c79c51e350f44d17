// Opening of a stream's relay session: destination, orientation, message stream id, the
// Restream path rule, the session itself and its stored headers and metadata.
#include "common/clock.h"
#include "common/error_text.h"
#include "common/log.h"
#include "common/text.h"
#include "routing/destination.h"
#include "routing/stream_controller.h"

namespace tv {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("server"); }

// The stream's position among all streams that ever had a buffer, 0 when it has none.
size_t position_of(const OrderedMap<std::string, std::shared_ptr<MediaSyncBuffer>>& buffers, const std::string& id) {
    size_t i = 0;
    for (auto& [key, buffer] : buffers) {
        if (key == id) return i;
        ++i;
    }
    return 0;
}

}  // namespace

boost::asio::awaitable<void> StreamController::_connect_to_twitch(std::string stream_id) {
    // The record of this opening goes however the opening ends.
    struct OpeningRecord {
        StreamController* c;
        std::weak_ptr<int> alive;
        std::string id;
        ~OpeningRecord() {
            if (alive.lock()) c->_relay_openings.erase(id);
        }
    } record{this, _lifetime, stream_id};
    _relay_openings.set(stream_id, true);

    std::string error;
    try {
        std::string address = _forward_server_url();
        if (address.empty()) {
            logger()->warn("Forwarding target missing server URL (stream: {})", stream_id);
            _last_relay_error = "No destination server is set";
            co_return;
        }
        const std::string key = _get_stream_key_for_index(0);
        if (key.empty()) {
            logger()->warn("Forwarding target missing stream key (stream: {})", stream_id);
            _last_relay_error = "No stream key is set for the destination";
            co_return;
        }

        std::string orientation = "unknown";
        for (auto& c : _ingest_server->connections()) {
            if (c->stream_id() == stream_id && c->video_width().value_or(0) != 0 && c->video_height().value_or(0) != 0) {
                orientation = routing::orientation_from_size(*c->video_width(), *c->video_height());
                logger()->info("Stream {} orientation detected: {} ({}x{})", stream_id, orientation, *c->video_width(),
                               *c->video_height());
                break;
            }
        }
        if (orientation == "unknown") {
            orientation = routing::orientation_from_position(position_of(_stream_buffers, stream_id));
            logger()->info("Stream {} orientation (fallback): {}", stream_id, orientation);
        }

        try {
            if (auto adjusted = routing::restream_url_for(address, orientation)) {
                address = *adjusted;
                logger()->info("Adjusted URL for {} stream: {}", orientation, redact_url(address));
            }
        } catch (const std::exception& e) {
            logger()->warn("Error adjusting URL for orientation: {}, using original URL", e.what());
        }

        const uint32_t rtmp_stream_id = routing::rtmp_stream_id_for(orientation, position_of(_stream_buffers, stream_id));
        logger()->info(
            "Connecting to forwarding target: {} (stream: {}, orientation: {}, rtmp_stream_id: {}, is_twitch_direct={})",
            redact_url(address), stream_id, orientation, rtmp_stream_id, log::py_bool(_is_twitch_direct()));

        auto relay = std::make_shared<rtmp::RelayForwarder>(address, key, rtmp_stream_id, config_.relay_timing);
        // Registered while it opens: frames released meanwhile are held for it, and an encoder
        // that leaves closes it.
        _media_gate_open.erase(stream_id);
        _register_relay(stream_id, relay);
        const bool opened = co_await relay->connect();
        if (!_renewal_wanted(stream_id, relay.get())) {
            // The stream (or the service) ended while the session opened: nobody would feed it.
            logger()->info("Stream ended while its relay session was opening; closing it (stream: {})", stream_id);
            relay->abandon();
            if (opened) co_await relay->disconnect();
            _unregister_relay(stream_id, relay.get());
            co_return;
        }
        if (!opened) {
            logger()->error("Failed to connect (stream: {})", stream_id);
            _last_relay_error = relay->last_connection_error().value_or("Connection failed");
            _unregister_relay(stream_id, relay.get());
            co_return;
        }

        // A fresh session: its timeline starts at 0, media waits for the headers.
        routing::restart_timeline(_timeline(), stream_id, wall_now());
        _last_relay_error.reset();
        logger()->info("Forwarding enabled (stream: {}, orientation: {})", stream_id, orientation);
        const bool sent = co_await _send_init_frames(stream_id, relay);

        if (_relay_for(stream_id) == relay) {
            if (sent && relay->is_connected()) {
                _media_gate_open.set(stream_id, true);
                _start_drain(stream_id);
            } else if (!relay->is_reconnecting()) {
                // A session that broke while it received its headers is renewed at once.
                _handle_connection_failure(stream_id);
            }
        }
        co_return;
    } catch (const std::exception& e) {
        error = error_text(e);
    }
    logger()->error("Error connecting (stream: {}): {}", stream_id, log_safe(error, 500));
    _last_relay_error = utf8_lenient(error);
    if (auto relay = _relay_for(stream_id); relay && !relay->is_connected()) {
        relay->abandon();
        _unregister_relay(stream_id, relay.get());
    }
}

boost::asio::awaitable<bool> StreamController::_send_init_frames(const std::string& stream_id,
                                                                 std::shared_ptr<rtmp::RelayForwarder> relay) {
    auto log = logger();
    bool ok = true;
    if (auto* metadata = _stream_metadata.get(stream_id)) {
        SharedBytes body = *metadata;
        try {
            log->info("Sending stored metadata (stream: {})", stream_id);
            if (_is_twitch_direct()) body = _modify_audio_track_metadata(body);
            const bool sent = co_await relay->send_metadata(body);
            ok = ok && sent;
            if (sent) log->info("Metadata sent successfully (stream: {})", stream_id);
        } catch (const std::exception& e) {
            log->error("Error sending metadata: {}", error_text(e));
        }
    }
    if (auto* video = _stream_video_init.get(stream_id)) {
        SharedBytes header = *video;
        try {
            log->info("Sending video sequence header (stream: {})", stream_id);
            const bool sent = co_await relay->send_video(header, 0);
            ok = ok && sent;
            if (sent) log->info("Video sequence header sent successfully (stream: {})", stream_id);
        } catch (const std::exception& e) {
            log->error("Error sending video sequence header: {}", error_text(e));
        }
    }
    struct Row {
        bool send;
        const OrderedMap<std::string, SharedBytes>* table;
        const char* before;
        const char* after;
        const char* failure;
    };
    const bool direct = _is_twitch_direct();
    const Row rows[] = {
        {direct, &_stream_audio_init, "Sending AAC audio sequence header (stream: {})",
         "AAC audio sequence header sent successfully (stream: {})", "Error sending AAC audio sequence header: {}"},
        {direct, &_stream_audio_init_ex, "Sending Enhanced RTMP audio sequence header (stream: {})",
         "Enhanced RTMP audio sequence header sent successfully (stream: {})",
         "Error sending Enhanced RTMP audio sequence header: {}"},
        {!direct, &_stream_audio_init, "Sending AAC audio sequence header for custom RTMP (stream: {})",
         "AAC audio sequence header sent successfully (stream: {})", "Error sending AAC audio sequence header: {}"},
    };
    for (const auto& row : rows) {
        if (!row.send) continue;
        const SharedBytes* stored = row.table->get(stream_id);
        if (!stored) continue;
        SharedBytes header = *stored;
        try {
            log->info(fmt::runtime(row.before), stream_id);
            const bool sent = co_await relay->send_audio(header, 0);
            ok = ok && sent;
            if (sent) log->info(fmt::runtime(row.after), stream_id);
        } catch (const std::exception& e) {
            log->error(fmt::runtime(row.failure), error_text(e));
        }
    }
    co_return ok;
}

}  // namespace tv
