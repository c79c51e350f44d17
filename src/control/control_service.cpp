// Construction of the service from the stored settings (destination, overlay, onboarding): the
// media path gets the stored destination, then the routes are laid out; and its teardown.
#include "control/control_service.h"

#include <boost/asio/thread_pool.hpp>

#include "common/log.h"
#include "common/text.h"
#include "control/overlay_settings.h"
#include "control/web_app.h"
#include "routing/stream_controller.h"
#include "settings/settings_file.h"
#include "update/version.h"

namespace tv::control {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("server"); }

// A stored value of the wrong type (null too: the service never writes one) becomes the
// default, with a warning: one hand-edited file must not keep the service from starting. The
// file itself is left as it is until a change is saved.
std::string stored_text(const ordered_json& saved, const char* key) {
    auto it = saved.find(key);
    if (it == saved.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    logger()->warn("Stored setting '{}' is not text; using the default", key);
    return "";
}

bool stored_flag(const ordered_json& saved, const char* key) {
    auto it = saved.find(key);
    return it != saved.end() && py_truth(*it);
}

}  // namespace

ControlService::ControlService(ServiceConfig config) : config_(std::move(config)) {
    bind_host = config_.bind_host;
    web_port = config_.web_port;

    _settings_file = std::make_shared<settings::SettingsFile>(config_.settings_dir, config_.settings_dir);
    const ordered_json saved = _read_settings();

    _controller = std::make_unique<StreamController>(config_);
    _media = _controller.get();
    routing::Destination destination = _media->destination();
    destination.ingest_host = stored_text(saved, "twitch_server");
    destination.use_custom_rtmp = stored_flag(saved, "use_custom_rtmp");
    destination.custom_rtmp_server = stored_text(saved, "custom_rtmp_server");
    destination.custom_stream_key = stored_text(saved, "custom_stream_key");
    if (auto it = saved.find("custom_stream_keys"); it != saved.end()) {
        if (it->is_object()) {
            for (const auto& [index, key] : it->items()) {
                if (key.is_string()) {
                    destination.custom_stream_keys.set(index, key.get<std::string>());
                } else {
                    logger()->warn("Stored stream key for index '{}' is not text; ignored", log_safe(index));
                }
            }
        } else {
            logger()->warn("Stored setting 'custom_stream_keys' is not an object; using the default");
        }
    }
    _media->set_destination(std::move(destination));

    ordered_json overlay = ordered_json::object();
    if (auto it = saved.find("overlay"); it != saved.end()) {
        if (it->is_object()) {
            overlay = *it;
        } else {
            logger()->warn("Stored setting 'overlay' is not an object; using the default");
        }
    }
    _widget_settings = build_overlay_record(overlay);
    _twitter_prompt_seen = stored_flag(saved, "twitter_prompt_seen");

    _init_routes();
    _init_cors();

    _version = update::APP_VERSION;
    _settings_pool = std::make_unique<boost::asio::thread_pool>(1);
}

ControlService::~ControlService() {
    // The media path's dispatch threads end with it, before the settings thread is joined.
    _controller.reset();
    if (_settings_pool) _settings_pool->join();
}

boost::asio::awaitable<void> ControlService::start() {
    if (!_media->running()) logger()->info("Starting Tarrowvane server on http://{}:{}", bind_host, web_port);
    co_await _media->start();
}

boost::asio::awaitable<void> ControlService::stop() { co_await _media->stop(); }

std::optional<std::string> ControlService::ingest_error() const { return _media->ingest_error(); }

void ControlService::announce(std::shared_ptr<const PendingUpdate> update) {
    std::lock_guard lock(_pending_update_mutex);
    _pending_update = std::move(update);
}

std::shared_ptr<const PendingUpdate> ControlService::pending_update() const {
    std::lock_guard lock(_pending_update_mutex);
    return _pending_update;
}

}  // namespace tv::control
