// The service's keys of the settings file: read once at construction, written whole after a
// change. Stream keys are kept protected at rest and handed to the media path in clear.
#include <boost/asio/thread_pool.hpp>

#include "common/async.h"
#include "common/log.h"
#include "common/text.h"
#include "control/control_service.h"
#include "settings/settings_file.h"

namespace tv::control {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("server"); }

}  // namespace

ordered_json ControlService::_read_settings() {
    settings::SettingsFile::ReadResult result;
    try {
        result = _settings_file->read();
    } catch (const std::exception& e) {
        // Not fatal: the service runs on defaults, and status and page say nothing can be saved.
        _settings_error = utf8_lenient(e.what());
        logger()->warn("Settings cannot be saved, running with defaults: {}", log_safe(*_settings_error, 500));
        return ordered_json::object();
    }
    if (const size_t stale = _settings_file->remove_stale_temp_files())
        logger()->warn("Removed {} unfinished settings file(s) left by an interrupted write", stale);
    if (result.error) {
        logger()->error("Failed to load server config: {}", log_safe(*result.error, 500));
        // Left where it is until a write keeps it aside; the page tells the user both.
        _settings_unreadable = UnreadableSettings{utf8_lenient(*result.error),
                                                  _settings_file->dir() + "/" + settings::SettingsFile::FILE_NAME, {}};
        return ordered_json::object();
    }
    ordered_json settings = std::move(result.object);
    auto& protection = _settings_file->protection();
    if (auto it = settings.find("custom_stream_key"); it != settings.end() && it->is_string()) {
        *it = protection.unprotect(it->get<std::string>());
    }
    if (auto it = settings.find("custom_stream_keys"); it != settings.end() && it->is_object()) {
        for (auto& [index, key] : it->items()) {
            if (key.is_string()) key = protection.unprotect(key.get<std::string>());
        }
    }
    return settings;
}

std::function<void(ordered_json&)> ControlService::_settings_patch() {
    auto& protection = _settings_file->protection();
    const routing::Destination destination = _media->destination();
    ordered_json keys = ordered_json::object();
    for (const auto& [index, key] : destination.custom_stream_keys) keys[index] = protection.protect(key);
    return [host = destination.ingest_host, use_custom = destination.use_custom_rtmp,
            server = destination.custom_rtmp_server, custom_key = protection.protect(destination.custom_stream_key),
            keys = std::move(keys), overlay = _widget_settings,
            prompt_seen = _twitter_prompt_seen](ordered_json& settings) {
        settings["twitch_server"] = host;
        settings["use_custom_rtmp"] = use_custom;
        settings["custom_rtmp_server"] = server;
        settings["custom_stream_key"] = custom_key;
        settings["custom_stream_keys"] = keys;
        settings["overlay"] = overlay;
        settings["twitter_prompt_seen"] = prompt_seen;
    };
}

ControlService::SettingsWrite ControlService::_store_settings(
    const std::function<void(ordered_json&)>& patch) {
    SettingsWrite result;
    try {
        if (auto kept = _settings_file->update(patch)) {
            result.kept_aside = std::move(kept->path);
            result.kept_reason = std::move(kept->reason);
        }
        logger()->info("Server config saved to {}", _settings_file->path());
        return result;
    } catch (const std::exception& e) {
        result.error = utf8_lenient(e.what());
    }
    logger()->error("Failed to save server config: {}", log_safe(*result.error, 500));
    return result;
}

void ControlService::_settings_written(const SettingsWrite& write) {
    _settings_error = write.error;
    if (!write.kept_aside) return;
    if (!_settings_unreadable) {
        // Made unreadable while the service ran: the page tells it the same way.
        _settings_unreadable = UnreadableSettings{write.kept_reason,
                                                  _settings_file->dir() + "/" + settings::SettingsFile::FILE_NAME, {}};
    }
    _settings_unreadable->kept_as = write.kept_aside;
}

bool ControlService::_write_settings() {
    SettingsWrite write;
    try {
        write = _store_settings(_settings_patch());
    } catch (const std::exception& e) {
        logger()->error("Failed to save server config: {}", log_safe(e.what(), 500));
        write.error = utf8_lenient(e.what());
    }
    _settings_written(write);
    return !write.error;
}

boost::asio::awaitable<bool> ControlService::_save_settings() {
    std::function<void(ordered_json&)> patch;
    SettingsWrite write;
    try {
        patch = _settings_patch();  // taken on the loop, where these members live
    } catch (const std::exception& e) {
        logger()->error("Failed to save server config: {}", log_safe(e.what(), 500));
        write.error = utf8_lenient(e.what());
    }
    if (!write.error) {
        auto store = [this, patch = std::move(patch)] { return _store_settings(patch); };
        write = co_await run_blocking(*_settings_pool, std::move(store));
    }
    _settings_written(write);  // on the loop, where the status reads it
    co_return !write.error;
}

}  // namespace tv::control
