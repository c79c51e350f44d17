// Destination and stream-key routes. Keys leave only masked and never reach a log line.
#include <cctype>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "control/api_util.h"
#include "control/control_service.h"
#include "routing/media_path.h"

namespace tv {

using Reply = control::ApiReply;
using control::failure;

namespace {

// A text field of the body; a truth-false value counts as the empty text, another non-text
// value fails as Python's .strip() would.
std::string text_or_empty(const ordered_json& value) {
    if (!py_truth(value)) return {};
    if (!value.is_string())
        throw std::runtime_error(std::string("'") + control::py_type_name(value) + "' object has no attribute 'strip'");
    return control::py_strip(value.get<std::string>());
}

// Whether a server address names the TLS scheme, in any letter case.
bool names_rtmps(std::string_view server) {
    constexpr std::string_view scheme = "rtmps://";
    if (server.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(server[i])) != scheme[i]) return false;
    return true;
}

}  // namespace

Reply control::ControlService::_api_ingest_get() {
    return {200, ordered_json{{"server", _media->destination().ingest_host}}};
}

boost::asio::awaitable<Reply> control::ControlService::_api_ingest_set(std::string body) {
    try {
        control::ParsedBody parsed = control::parse_body(body);
        if (parsed.error) co_return control::failure(500, *parsed.error);
        ordered_json& data = parsed.value;
        ordered_json server = control::body_get(data, "server", "");
        // Stored as text: anything else would break every later reading of the setting.
        if (!server.is_string()) co_return failure(400, "server must be a string");
        if (auto why = control::text_refusal("server", server)) co_return failure(400, *why);
        const AsyncMutex::Turn turn = co_await _settings_turns.lock();
        routing::Destination previous = _media->destination();
        routing::Destination next = previous;
        next.ingest_host = server.get<std::string>();
        _media->set_destination(next);
        if (!co_await _save_settings()) {
            // What the reply says is what a restart finds: a write that failed changes nothing.
            routing::Destination undone = _media->destination();
            undone.ingest_host = std::move(previous.ingest_host);
            _media->set_destination(std::move(undone));
            co_return control::save_failed();
        }
        auto logger = log::get("server");
        if (!next.ingest_host.empty())
            logger->info("Twitch server set to: {}", log_safe(next.ingest_host));
        else
            logger->info("Twitch server set to Auto (using {})", routing::DEFAULT_INGEST_HOST);
        co_return Reply{200, ordered_json{{"success", true},
                                          {"server", next.ingest_host},
                                          {"effective_server", _media->ingest_url()}}};
    } catch (const std::exception& e) {
        co_return failure(500, e.what());
    }
}

Reply control::ControlService::_api_key_get() {
    const std::string key = _media->destination().stream_key;
    return {200, ordered_json{{"stream_key_masked", mask_key(key)}, {"has_key", !key.empty()}}};
}

Reply control::ControlService::_api_key_set(const std::string& body) {
    try {
        control::ParsedBody parsed = control::parse_body(body);
        if (parsed.error) return control::failure(500, *parsed.error);
        ordered_json& data = parsed.value;
        ordered_json key = control::body_get(data, "stream_key", "");
        if (!key.is_string()) return failure(400, "stream_key must be a string");
        routing::Destination destination = _media->destination();
        destination.stream_key = key.get<std::string>();
        const bool has_key = !destination.stream_key.empty();
        _media->set_destination(std::move(destination));
        log::get("server")->info("Stream key {}", has_key ? "set" : "cleared");
        return {200, ordered_json{{"success", true}, {"has_key", has_key}}};
    } catch (const std::exception& e) {
        return failure(500, e.what());
    }
}

Reply control::ControlService::_api_forward_target_get() {
    const routing::Destination d = _media->destination();
    return {200, ordered_json{{"use_custom_rtmp", d.use_custom_rtmp},
                              {"twitch_server", d.ingest_host},
                              {"custom_server", d.custom_rtmp_server},
                              {"custom_stream_key_masked", d.custom_stream_key.empty() ? "" : mask_key(d.custom_stream_key)},
                              {"has_custom_stream_key", !d.custom_stream_key.empty()}}};
}

boost::asio::awaitable<Reply> control::ControlService::_api_forward_target_set(std::string body) {
    try {
        control::ParsedBody parsed = control::parse_body(body);
        if (parsed.error) co_return control::failure(500, *parsed.error);
        ordered_json& data = parsed.value;
        bool use_custom = py_truth(control::body_get(data, "use_custom_rtmp", false));
        std::string custom_server = text_or_empty(control::body_get(data, "custom_server", ""));
        std::string custom_stream_key = text_or_empty(control::body_get(data, "custom_stream_key", ""));
        if (auto why = control::text_refusal("custom_server", custom_server)) co_return failure(400, *why);
        if (auto why = control::text_refusal("custom_stream_key", custom_stream_key)) co_return failure(400, *why);
        const AsyncMutex::Turn turn = co_await _settings_turns.lock();
        if (use_custom) {
            if (custom_server.empty()) co_return failure(400, "custom_server is required when custom RTMP is enabled");
            // No relay session could ever open for it: refuse it here, not silently later.
            if (names_rtmps(custom_server))
                co_return failure(400, "rtmps:// servers are not supported (the relay sends plain RTMP only); "
                                       "use an rtmp:// address");
            bool has_existing_key = !control::py_strip(_media->destination().custom_stream_key).empty();
            if (custom_stream_key.empty() && !has_existing_key)
                co_return failure(400, "custom_stream_key is required when custom RTMP is enabled");
        }
        routing::Destination previous = _media->destination();
        routing::Destination next = previous;
        next.use_custom_rtmp = use_custom;
        next.custom_rtmp_server = custom_server;
        if (!custom_stream_key.empty()) next.custom_stream_key = custom_stream_key;
        _media->set_destination(std::move(next));
        if (!co_await _save_settings()) {
            routing::Destination undone = _media->destination();
            undone.use_custom_rtmp = previous.use_custom_rtmp;
            undone.custom_rtmp_server = std::move(previous.custom_rtmp_server);
            undone.custom_stream_key = std::move(previous.custom_stream_key);
            _media->set_destination(std::move(undone));
            co_return control::save_failed();
        }
        co_return Reply{200, ordered_json{{"success", true},
                                  {"use_custom_rtmp", use_custom},
                                  {"forward_server", _media->forward_server_url()},
                                  {"has_stream_key", !_media->forward_stream_key().empty()}}};
    } catch (const std::exception& e) {
        co_return failure(500, e.what());
    }
}

Reply control::ControlService::_api_stream_keys_get() {
    const routing::Destination d = _media->destination();
    ordered_json keys = ordered_json::object();
    for (const auto& [index, key] : d.custom_stream_keys) keys[index] = mask_key(key);
    return {200, ordered_json{{"stream_keys", keys}, {"use_custom_rtmp", d.use_custom_rtmp}}};
}

boost::asio::awaitable<Reply> control::ControlService::_api_stream_keys_set(std::string body) {
    try {
        control::ParsedBody parsed = control::parse_body(body);
        if (parsed.error) co_return control::failure(500, *parsed.error);
        ordered_json& data = parsed.value;
        ordered_json keys = control::body_get(data, "stream_keys", ordered_json::object());
        if (!keys.is_object()) co_return failure(400, "stream_keys must be a dictionary");
        if (keys.size() > control::MAX_SETTING_KEYS)
            co_return failure(400, "stream_keys must hold at most " + std::to_string(control::MAX_SETTING_KEYS) + " keys");
        const AsyncMutex::Turn turn = co_await _settings_turns.lock();
        routing::Destination previous = _media->destination();
        routing::Destination next = previous;
        auto& kept = next.custom_stream_keys;
        kept.clear();
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            if (!py_truth(*it)) continue;
            std::string key = control::py_strip(control::py_str(*it));
            if (it.key().size() > control::MAX_SETTING_TEXT || key.size() > control::MAX_SETTING_TEXT)
                co_return failure(400, "stream_keys entries must be at most " +
                                           std::to_string(control::MAX_SETTING_TEXT) + " bytes long");
            kept.set(it.key(), std::move(key));
        }
        const size_t count = kept.size();
        _media->set_destination(next);
        if (!co_await _save_settings()) {
            routing::Destination undone = _media->destination();
            undone.custom_stream_keys = std::move(previous.custom_stream_keys);
            _media->set_destination(std::move(undone));
            co_return control::save_failed();
        }
        std::string indexes = "[";
        for (const auto& entry : next.custom_stream_keys) {
            if (indexes.size() > 1) indexes += ", ";
            indexes += control::py_repr_text(entry.first);
        }
        indexes += "]";
        log::get("server")->info("Stream keys updated: {}", indexes);
        co_return Reply{200, ordered_json{{"success", true}, {"stream_keys_count", count}}};
    } catch (const std::exception& e) {
        co_return failure(500, e.what());
    }
}

}  // namespace tv
