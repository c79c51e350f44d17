// Construction of the controller from the stored settings (keys, destination, overlay), its
// ingest callbacks and routes, and its teardown.
#include <boost/asio/thread_pool.hpp>

#include "common/log.h"
#include "common/text.h"
#include "control/overlay_settings.h"
#include "control/web_app.h"
#include "routing/stream_controller.h"
#include "settings/settings_file.h"
#include "update/version.h"

namespace tv {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("server"); }

// A stored value of the wrong type (null too: the service never writes one) becomes the
// default, with a warning: one hand-edited file must not keep the service from starting. The
// file itself is left as it is until a change is saved.
std::string stored_text(const ordered_json& saved, const char* key) {
    // A missing key is normal and gives the empty text quietly; only a key that is present with
    // another type is logged. The warning names the setting but not its value.
    auto it = saved.find(key);
    if (it == saved.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    logger()->warn("Stored setting '{}' is not text; using the default", key);
    return "";
}

// A missing key reads as false. Whatever is stored goes through py_truth instead of a type check,
// so a value that is not a boolean gets no warning here, unlike in stored_text.
bool stored_flag(const ordered_json& saved, const char* key) {
    auto it = saved.find(key);
    return it != saved.end() && py_truth(*it);
}

}  // namespace

// `config` is moved into config_ before the body runs, so everything below must read config_ and
// not the parameter. The stored settings are read once into `saved`, and the fields taken from the
// file all come from that one snapshot.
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
    // Each entry is judged by itself: {"0": "abc", "1": 5} keeps the key for "0" and warns about
    // "1". The warning shows the index, passed through log_safe because it comes from the file,
    // and leaves the entry's value out.
    if (auto it = saved.find("custom_stream_keys"); it != saved.end()) {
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
    // config_.stream_key is optional. broadcast_key above takes it as it is, while this field
    // turns "none given" into the empty text.
    _stream_key = config_.stream_key.value_or("");

    _retry_running = false;
    _fail_count = 0;

    // Starts as an empty object, so build_overlay_record gets an object whether the setting is
    // absent, of the wrong type or usable.
    ordered_json overlay = ordered_json::object();
    if (auto it = saved.find("overlay"); it != saved.end()) {
        if (it->is_object()) {
            overlay = *it;
        } else {
            logger()->warn("Stored setting 'overlay' is not an object; using the default");
        }
    }
    _widget_settings = control::build_overlay_record(overlay);
    _twitter_prompt_seen = stored_flag(saved, "twitter_prompt_seen");

    // These fields must be filled in before the ingest server is constructed from _ingest_config
    // below.
    _ingest_config.bind_host = bind_host;
    _ingest_config.bind_port = ingest_port;
    _ingest_config.relay_url = relay_url;
    _ingest_config.broadcast_key = broadcast_key;
    _ingest_config.buffer_seconds = buffer_seconds;
    _ingest_config.multi_stream = true;

    // The callbacks capture `this`, so the controller must stay at one address and outlive any
    // call the ingest server makes. Each one only forwards to a member function and passes its
    // result back.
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
    // A configured budget of 0 means "not set" and selects default_media_budget_bytes().
    _media_budget = std::make_shared<MediaBudget>(
        config_.media_budget_bytes ? config_.media_budget_bytes : default_media_budget_bytes());
    _blocking_pool = std::make_unique<boost::asio::thread_pool>(2);
    // A single thread, so two jobs posted to this pool never run at the same time.
    _settings_pool = std::make_unique<boost::asio::thread_pool>(1);
}

StreamController::~StreamController() {
    // Dispatch threads call back into this object: end them before any member goes away.
    for (auto& [id, stream] : _streams) {
        // A stream may have no buffer, and then there is nothing to stop.
        if (!stream->buffer) continue;
        try {
            // An exception leaving a destructor would end the program, and one failing buffer must
            // not keep the remaining streams from being stopped.
            stream->buffer->stop();
        } catch (...) {
        }
    }
    // join() waits for work already posted, so those jobs finish while the members they may use
    // still exist. The pool's own destructor would drop jobs that had not started.
    if (_blocking_pool) _blocking_pool->join();
    if (_settings_pool) _settings_pool->join();
}

}  // namespace tv
