// Stream lifecycle (connect, key, disconnect), the buffers' ready callbacks and the delay controls.
#include <boost/asio/post.hpp>

#include "common/async.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"
#include "routing/stream_controller.h"

namespace tv {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("server"); }

}  // namespace

std::shared_ptr<MediaSyncBuffer> StreamController::_get_or_create_stream_buffer(const std::string& stream_id) {
    if (auto* existing = _stream_buffers.get(stream_id)) return *existing;
    auto buffer = std::make_shared<MediaSyncBuffer>(
        buffer_seconds, _delay_ms, [this, stream_id](const PacketPtr& frame) { _send_video(stream_id, frame); },
        [this, stream_id](const PacketPtr& frame) { _send_audio(stream_id, frame); });
    _stream_buffers.set(stream_id, buffer);
    _stream_connected.set(stream_id, false);
    logger()->info("Created new buffer for stream: {} (delay: {}ms)", stream_id, _delay_ms);
    return buffer;
}

void StreamController::_reset_session_counters() { _tx_count.store(0); }

boost::asio::awaitable<void> StreamController::_on_connected(const std::string& stream_id,
                                                             std::shared_ptr<rtmp::IngestConnectionView> conn) {
    _connected = true;
    _started_at = wall_now();
    _reset_session_counters();
    auto buffer = _get_or_create_stream_buffer(stream_id);
    buffer->reset_stats();
    _stream_connected.set(stream_id, true);
    _mode = _delay_ms == 0 ? "live" : "building_delay";
    const auto& client_ip = conn ? conn->stats().client_ip : std::nullopt;
    logger()->info("OBS connected from {} (stream: {})", client_ip.value_or("None"), stream_id);
    if (_is_twitch_direct() && _twitch_buffer_started_for) {
        logger()->info("Skipping buffer dispatch thread for additional stream in Twitch direct mode (stream: {})",
                       stream_id);
        co_return;
    }
    buffer->start();
    if (_is_twitch_direct()) _twitch_buffer_started_for = stream_id;
    co_return;
}

boost::asio::awaitable<void> StreamController::_on_key_received(const std::string& stream_id,
                                                                const std::string& key) {
    if (_use_custom_rtmp) {
        logger()->info("OBS stream key received (ignored because custom RTMP mode is enabled) (stream: {})", stream_id);
        co_return;
    }
    _stream_key = key;
    logger()->info("Stream key received from OBS (stream: {})", stream_id);
    co_return;
}

boost::asio::awaitable<void> StreamController::_on_disconnected(const std::string& stream_id,
                                                                std::shared_ptr<rtmp::IngestConnectionView>) {
    _stream_connected.erase(stream_id);
    _connected = false;
    for (const auto& [id, up] : _stream_connected) _connected = _connected || up;
    if (!_connected) _mode = "disconnected";
    if (_twitch_buffer_started_for == stream_id) _twitch_buffer_started_for.reset();
    logger()->info("OBS disconnected (stream: {})", stream_id);

    _media_gate_open.erase(stream_id);
    _headers_held.erase(stream_id);
    std::erase(_recovery_pending, stream_id);

    std::shared_ptr<MediaSyncBuffer> held;
    if (auto* buffer = _stream_buffers.get(stream_id)) held = *buffer;
    if (held) {
        // Joining the dispatch thread blocks: never on the loop. (The job is a named object:
        // g++ 12 destroys a closure temporary inside co_await twice.)
        auto job = [raw = held.get()] { raw->stop(); };
        co_await run_blocking(*_blocking_pool, job);
    }
    // (Plain declarations: no object with a destructor lives in a condition across a co_await.)
    std::shared_ptr<rtmp::RelayForwarder> relay = _relay_for(stream_id);
    if (relay) {
        relay->abandon();  // a renewal under way must not outlive its stream
        co_await relay->disconnect();
        _unregister_relay(stream_id, relay.get());
    }
    _fail_count = 0;
    routing::forget_timeline(_timeline(), stream_id);
    // A session registered while the close above was awaited is closed too, not left to idle.
    std::shared_ptr<rtmp::RelayForwarder> late = _unregister_relay(stream_id);
    if (late) {
        late->abandon();
        co_await late->disconnect();
    }
}

void StreamController::_send_video(const std::string& stream_id, const PacketPtr& frame) {
    const uint64_t count = _tx_count.fetch_add(1) + 1;
    auto relay = _relay_for(stream_id);
    const bool connected = relay && relay->is_connected();
    const bool loop = _loop_ready.load();
    if (connected && loop) {
        boost::asio::post(*_event_loop, [this, stream_id, frame] {
            spawn_logged(*_event_loop, _forward_video(stream_id, frame), logger(), "Video forwarding");
        });
        return;
    }
    if (count % 100 == 1) {
        logger()->debug("Video not forwarded: stream_id={}, has_relay={}, connected={}, loop={}", stream_id,
                        log::py_bool(relay != nullptr), log::py_bool(connected), log::py_bool(loop));
    }
}

void StreamController::_send_audio(const std::string& stream_id, const PacketPtr& frame) {
    auto relay = _relay_for(stream_id);
    if (relay && relay->is_connected() && _loop_ready.load()) {
        boost::asio::post(*_event_loop, [this, stream_id, frame] {
            spawn_logged(*_event_loop, _forward_audio(stream_id, frame), logger(), "Audio forwarding");
        });
    }
}

void StreamController::_change_delay(int64_t delay_ms) {
    const int64_t old = _delay_ms;
    _delay_ms = delay_ms;
    for (auto& [id, buffer] : _stream_buffers) buffer->set_delay_ms(delay_ms);
    if (delay_ms == 0) {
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
    for (auto& [id, buffer] : _stream_buffers) buffer->reset_to_live();
}

}  // namespace tv
