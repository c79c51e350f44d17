// Construction, destination values, the relay table and the service start and stop.
#include "routing/stream_controller.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async.h"
#include "common/error_text.h"
#include "common/log.h"
#include "common/text.h"
#include "control/overlay_settings.h"
#include "settings/settings_file.h"
#include "control/web_app.h"
#include "routing/audio_forms.h"
#include "routing/destination.h"
#include "update/version.h"

namespace tv {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("server"); }

// A stored value of the wrong type becomes the default, with a warning: one hand-edited file
// must not keep the service from starting.
std::string stored_text(const ordered_json& saved, const char* key) {
    auto it = saved.find(key);
    if (it == saved.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    logger()->warn("Stored setting '{}' is not text; using the default", key);
    return "";
}

bool stored_flag(const ordered_json& saved, const char* key) {
    auto it = saved.find(key);
    return it != saved.end() && py_truth(*it);
}

}  // namespace

StreamController::StreamController(ServiceConfig config) : config_(std::move(config)) {
    bind_host = config_.bind_host;
    web_port = config_.web_port;
    ingest_port = config_.ingest_port;
    buffer_seconds = config_.buffer_seconds;
    relay_url = config_.relay_url;
    broadcast_key = config_.stream_key;

    _settings_file = std::make_shared<settings::SettingsFile>(config_.settings_dir, config_.settings_dir);
    const ordered_json saved = _read_settings();

    _ingest_host_setting = stored_text(saved, "twitch_server");
    _use_custom_rtmp = stored_flag(saved, "use_custom_rtmp");
    _custom_rtmp_server = stored_text(saved, "custom_rtmp_server");
    _custom_stream_key = stored_text(saved, "custom_stream_key");
    if (auto it = saved.find("custom_stream_keys"); it != saved.end() && !it->is_null()) {
        if (it->is_object()) {
            for (const auto& [index, key] : it->items()) {
                if (key.is_string()) {
                    _custom_stream_keys.set(index, key.get<std::string>());
                } else {
                    logger()->warn("Stored stream key for index '{}' is not text; ignored", log_safe(index));
                }
            }
        } else {
            logger()->warn("Stored setting 'custom_stream_keys' is not an object; using the default");
        }
    }
    _stream_key = config_.stream_key.value_or("");

    _relaying = false;
    _retry_running = false;
    _fail_count = 0;
    _max_fails = 10;

    ordered_json overlay = ordered_json::object();
    if (auto it = saved.find("overlay"); it != saved.end() && !it->is_null()) {
        if (it->is_object()) {
            overlay = *it;
        } else {
            logger()->warn("Stored setting 'overlay' is not an object; using the default");
        }
    }
    _widget_settings = control::build_overlay_record(overlay);
    _twitter_prompt_seen = stored_flag(saved, "twitter_prompt_seen");

    _ingest_config.bind_host = bind_host;
    _ingest_config.bind_port = ingest_port;
    _ingest_config.relay_url = relay_url;
    _ingest_config.broadcast_key = broadcast_key;
    _ingest_config.buffer_seconds = buffer_seconds;
    _ingest_config.multi_stream = true;

    rtmp::IngestCallbacks callbacks;
    callbacks.on_video = [this](const std::string& id, SharedBytes data, int64_t ts) { return _recv_video(id, std::move(data), ts); };
    callbacks.on_audio = [this](const std::string& id, SharedBytes data, int64_t ts) { return _recv_audio(id, std::move(data), ts); };
    callbacks.on_connect = [this](const std::string& id, std::shared_ptr<rtmp::IngestConnectionView> conn) {
        return _on_connected(id, std::move(conn));
    };
    callbacks.on_disconnect = [this](const std::string& id, std::shared_ptr<rtmp::IngestConnectionView> conn) {
        return _on_disconnected(id, std::move(conn));
    };
    callbacks.on_stream_key = [this](const std::string& id, const std::string& key) { return _on_key_received(id, key); };
    callbacks.on_metadata = [this](const std::string& id, SharedBytes data, int64_t ts) {
        return _on_meta_received(id, std::move(data), ts);
    };
    callbacks.on_publish = [this](const std::string& id, std::shared_ptr<rtmp::IngestConnectionView> conn) {
        return _on_published(id, std::move(conn));
    };
    _ingest_server = std::make_unique<rtmp::IngestServer>(_ingest_config, std::move(callbacks));

    _init_routes();
    _init_cors();

    _version = update::APP_VERSION;
    _media_budget = std::make_shared<MediaBudget>(
        config_.media_budget_bytes ? config_.media_budget_bytes : default_media_budget_bytes());
    _blocking_pool = std::make_unique<boost::asio::thread_pool>(2);
    _settings_pool = std::make_unique<boost::asio::thread_pool>(1);
}

StreamController::~StreamController() {
    // Dispatch threads call back into this object: end them before any member goes away.
    for (auto& [id, buffer] : _stream_buffers) {
        try {
            buffer->stop();
        } catch (...) {
        }
    }
    if (_blocking_pool) _blocking_pool->join();
    if (_settings_pool) _settings_pool->join();
}

// ---- destination values ----

std::string StreamController::_ingest_url() const { return routing::ingest_url(_ingest_host_setting, DEFAULT_INGEST_HOST); }

std::string StreamController::_custom_rtmp_url() const { return routing::custom_rtmp_url(_custom_rtmp_server); }

std::string StreamController::_forward_server_url() const {
    return routing::forward_server_url(_use_custom_rtmp, _custom_rtmp_url(), _ingest_url());
}

std::string StreamController::_forward_stream_key() const {
    return routing::forward_stream_key(_use_custom_rtmp, _custom_stream_key, _stream_key);
}

std::string StreamController::_get_stream_key_for_index(int) const { return _forward_stream_key(); }

// ---- pending update ----

std::shared_ptr<const PendingUpdate> StreamController::pending_update() const {
    std::lock_guard lock(_pending_update_mutex);
    return _pending_update;
}

void StreamController::set_pending_update(std::shared_ptr<const PendingUpdate> update) {
    std::lock_guard lock(_pending_update_mutex);
    _pending_update = std::move(update);
}

// ---- relay table ----

std::shared_ptr<rtmp::RelayForwarder> StreamController::_relay_for(const std::string& stream_id) const {
    std::lock_guard lock(_stream_relays_mutex);
    auto* relay = _stream_relays.get(stream_id);
    return relay ? *relay : nullptr;
}

void StreamController::_register_relay(const std::string& stream_id, std::shared_ptr<rtmp::RelayForwarder> relay) {
    std::lock_guard lock(_stream_relays_mutex);
    _stream_relays.set(stream_id, std::move(relay));
}

std::shared_ptr<rtmp::RelayForwarder> StreamController::_unregister_relay(const std::string& stream_id,
                                                                         const rtmp::RelayForwarder* relay) {
    std::lock_guard lock(_stream_relays_mutex);
    auto* entry = _stream_relays.get(stream_id);
    if (!entry || (relay && entry->get() != relay)) return nullptr;
    auto removed = std::move(*entry);
    _stream_relays.erase(stream_id);
    return removed;
}

bool StreamController::_stream_is_connected(const std::string& stream_id) const {
    const bool* up = _stream_connected.get(stream_id);
    return up && *up;
}

routing::TimelineTables StreamController::_timeline() {
    return {_stream_pts_offset, _stream_pts_last, _relay_started_at};
}

// ---- service start and stop ----

boost::asio::awaitable<void> StreamController::start() {
    const AsyncMutex::Turn turn = co_await _lifecycle_turns.lock();
    if (_running) co_return;
    _running = true;
    if (!_loop_ready.load()) {
        _event_loop = co_await boost::asio::this_coro::executor;
        _loop_ready.store(true);
    }
    logger()->info("Starting Tarrowvane server on http://{}:{}", bind_host, web_port);
    co_await _run_rtmp_server();
}

boost::asio::awaitable<void> StreamController::_run_rtmp_server() {
    std::string error;
    try {
        co_await _ingest_server->start();
        _ingest_error.reset();
        co_return;
    } catch (const std::exception& e) {
        error = "cannot open the RTMP port " + _ingest_config.bind_host + ":" +
                std::to_string(_ingest_config.bind_port) + ": " + utf8_lenient(error_text(e));
    }
    // Not listening: the status must not claim processing runs, and the page says why.
    logger()->error("RTMP server error: {}", log_safe(error, 500));
    _ingest_error = error;
    _running = false;
}

boost::asio::awaitable<void> StreamController::stop() {
    const AsyncMutex::Turn turn = co_await _lifecycle_turns.lock();
    _running = false;
    co_await _ingest_server->stop();

    std::vector<std::shared_ptr<MediaSyncBuffer>> buffers;
    for (auto& [id, buffer] : _stream_buffers) buffers.push_back(buffer);
    for (auto& buffer : buffers) {
        auto job = [raw = buffer.get()] { raw->stop(); };  // named: see run_blocking
        co_await run_blocking(*_blocking_pool, job);
    }

    std::vector<std::shared_ptr<rtmp::RelayForwarder>> relays;
    {
        std::lock_guard lock(_stream_relays_mutex);
        for (auto& [id, relay] : _stream_relays) relays.push_back(relay);
    }
    // A renewal under way must not open a session after the service stopped.
    for (auto& relay : relays) relay->abandon();
    for (auto& relay : relays) co_await relay->disconnect();
    logger()->info("Tarrowvane server stopped");
}

// ---- pure helpers under the controller's names ----

SharedBytes StreamController::_modify_audio_track_metadata(const SharedBytes& original_metadata) {
    return routing::modify_audio_track_metadata(original_metadata);
}

Bytes StreamController::_encode_amf0_metadata(const OrderedMap<std::string, routing::MetadataValue>& metadata_dict) {
    return routing::encode_amf0_metadata(metadata_dict);
}

bool StreamController::_validate_amf0_metadata(const Bytes& metadata) { return routing::validate_amf0_metadata(metadata); }

SharedBytes StreamController::_add_vertical_canvas_identification(const SharedBytes& metadata,
                                                                  const std::string& orientation) {
    return routing::add_vertical_canvas_identification(metadata, orientation);
}

std::optional<Bytes> StreamController::_create_vod_audio_packet(const Bytes& aac_data) {
    return routing::create_vod_audio_packet(aac_data);
}

}  // namespace tv
