// Overlay settings and onboarding routes. The service stores these values; the pages give them
// their effect (and validate them before use).
#include <exception>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "control/api_util.h"
#include "control/overlay_settings.h"
#include "control/control_service.h"

namespace tv {

using Reply = control::ApiReply;

Reply control::ControlService::_api_widget_get() { return {200, _widget_settings}; }

// Merges the given settings into the stored ones. The whole body is checked before the lock is
// taken, so a refused request leaves no partial change. The body is taken by value because the
// coroutine can suspend, and a reference could outlive the caller's string.
boost::asio::awaitable<Reply> control::ControlService::_api_widget_set(std::string body) {
    try {
        control::ParsedBody parsed = control::parse_body(body);
        if (parsed.error) co_return control::failure(500, *parsed.error);
        ordered_json& data = parsed.value;
        if (!data.is_object()) co_return control::failure(400, "overlay settings must be an object");
        // Counts each key sent, including unknown ones that the loops below would pass over.
        if (data.size() > control::MAX_SETTING_KEYS)
            co_return control::failure(400, "overlay settings must hold at most " +
                                                std::to_string(control::MAX_SETTING_KEYS) + " keys");
        const ordered_json defaults = control::overlay_defaults();
        // Texts, numbers, flags and null only: the page reads nothing else, and a nested value
        // would be copied, logged and written at every save.
        for (auto it = defaults.begin(); it != defaults.end(); ++it) {
            // Looping over the defaults rather than the body means unknown keys are neither
            // refused nor stored, and a known key left out keeps its stored value.
            auto given = data.find(it.key());
            if (given == data.end()) continue;
            if (given->is_structured())
                co_return control::failure(400, it.key() + " must be a text, a number, a flag or null");
            if (auto why = control::text_refusal(it.key(), *given)) co_return control::failure(400, *why);
        }
        // Held from the snapshot to the end of the coroutine. Without it, a second request could
        // save between the change and the rollback, and restoring the old copy would wipe out its
        // values.
        const AsyncMutex::Turn turn = co_await _settings_turns.lock();
        ordered_json previous = _widget_settings;
        for (auto it = defaults.begin(); it != defaults.end(); ++it) {
            auto given = data.find(it.key());
            // A null sent by the page is stored as null; it does not bring the default back.
            if (given != data.end()) _widget_settings[it.key()] = *given;
        }
        if (!co_await _save_settings()) {
            // What the reply says is what a restart finds: a write that failed changes nothing.
            _widget_settings = std::move(previous);
            co_return control::save_failed();
        }
        log::get("server")->info("Overlay settings saved: {}", control::overlay_log_text(_widget_settings));
        // Replies with the full merged settings, not just the keys that were sent.
        co_return Reply{200, ordered_json{{"success", true}, {"settings", _widget_settings}}};
    } catch (const std::exception& e) {
        co_return control::failure(500, e.what());
    }
}

Reply control::ControlService::_api_onboarding_get() {
    return {200, ordered_json{{"twitter_prompt_seen", _twitter_prompt_seen}}};
}

boost::asio::awaitable<Reply> control::ControlService::_api_onboarding_set(std::string body) {
    try {
        control::ParsedBody parsed = control::parse_body(body);
        if (parsed.error) co_return control::failure(500, *parsed.error);
        ordered_json& data = parsed.value;
        // Thrown into the catch below, so it ends as a 500. A body of [] gives "'list' object has
        // no attribute 'get'".
        if (!data.is_object())
            throw std::runtime_error(std::string("'") + control::py_type_name(data) + "' object has no attribute 'get'");
        // An object with neither key, such as {}, counts as seen. When both keys are present,
        // twitter_prompt_seen decides and never_ask_again is not looked at.
        bool flag = true;
        if (data.contains("twitter_prompt_seen"))
            flag = py_truth(data["twitter_prompt_seen"]);
        else if (data.contains("never_ask_again"))
            flag = py_truth(data["never_ask_again"]);
        const AsyncMutex::Turn turn = co_await _settings_turns.lock();
        // Sets the new flag and keeps the old one in one step, under the lock, so a failed save
        // can put it back.
        const bool previous = std::exchange(_twitter_prompt_seen, flag);
        if (!co_await _save_settings()) {
            _twitter_prompt_seen = previous;
            co_return control::save_failed();
        }
        co_return Reply{200, ordered_json{{"success", true}, {"twitter_prompt_seen", flag}}};
    } catch (const std::exception& e) {
        co_return control::failure(500, e.what());
    }
}

}  // namespace tv
