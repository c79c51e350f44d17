// Delay and processing routes: set the delay, skip to live, start and stop processing.
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

#include "common/error_text.h"
#include "common/log.h"
#include "common/text.h"
#include "control/api_util.h"
#include "control/control_service.h"

namespace tv {

namespace {

// The longest delay accepted: memory grows with delay times bitrate.
constexpr int64_t MAX_DELAY_MS = 24LL * 60 * 60 * 1000;

}  // namespace

using Reply = control::ApiReply;

// Reduces whatever number arrives to whole milliseconds between 0 and MAX_DELAY_MS, then hands it
// to the media path. Bad input gets a 400; an exception inside the try block is logged and becomes
// a 500.
Reply control::ControlService::_api_delay_set(const std::string& body) {
    control::ParsedBody parsed = control::parse_body(body);
    // Not a syntax error: it fails as the reader's own exception did, with the service's 500.
    if (parsed.fault == control::ParsedBody::Fault::range) throw std::out_of_range(*parsed.error);
    // A body turned down before parsing keeps its specific reason; a syntax error gets the fixed
    // text instead of the reader's message.
    if (parsed.error)
        return control::failure(400, parsed.fault == control::ParsedBody::Fault::refused ? *parsed.error : "Invalid JSON");
    const ordered_json& data = parsed.value;
    try {
        // A missing key means a delay of 0, but an explicit null is returned as null and refused
        // below. A body that is not an object makes body_get throw, which ends as a 500.
        ordered_json value = control::body_get(data, "delay_ms", 0);
        if (!value.is_number() && !value.is_boolean()) return control::failure(400, "delay_ms must be a number");
        int64_t delay_ms = 0;
        if (value.is_boolean()) {
            // Flags count as numbers, as in Python: true is 1 ms.
            delay_ms = value.get<bool>() ? 1 : 0;
        } else if (value.is_number_unsigned()) {
            uint64_t v = value.get<uint64_t>();
            // Compared while still unsigned. Cast first, 18446744073709551615 would become -1 and
            // slip past the upper check below.
            if (v > static_cast<uint64_t>(MAX_DELAY_MS)) return control::failure(400, "delay_ms must be at most 86400000 (24 hours)");
            delay_ms = static_cast<int64_t>(v);
        } else if (value.is_number_integer()) {
            // Must come after the unsigned case, since is_number_integer is true for both kinds.
            // Negative values become 0: -5 sets no delay.
            delay_ms = std::max<int64_t>(0, value.get<int64_t>());
        } else {
            double v = value.get<double>();
            // The extra 1.0 allows for the truncation below: 86400000.9 becomes 86400000 and is
            // accepted, 86400001.0 is refused. Checking before the cast matters because converting
            // a double that does not fit an int64_t is undefined.
            if (v >= static_cast<double>(MAX_DELAY_MS) + 1.0) return control::failure(400, "delay_ms must be at most 86400000 (24 hours)");
            delay_ms = v > 0 ? static_cast<int64_t>(std::trunc(v)) : 0;
        }
        // Needed for the signed case, which has no upper check of its own.
        if (delay_ms > MAX_DELAY_MS) return control::failure(400, "delay_ms must be at most 86400000 (24 hours)");
        _media->change_delay(delay_ms);
        // Echoes the delay after clamping, so a request for -5 is answered with 0, and reads the
        // mode after the change.
        return {200, ordered_json{{"success", true}, {"delay_ms", delay_ms}, {"mode", _media->mode()}}};
    } catch (const std::exception& e) {
        log::get("server")->error("Error setting delay: {}", log_safe(e.what(), 500));
        return control::failure(500, e.what());
    }
}

boost::asio::awaitable<Reply> control::ControlService::_api_start() {
    std::string error;
    try {
        co_await start();
        // The ingest port could not be opened: nothing runs, and the user must learn why.
        if (!_media->running()) {
            if (auto error = _media->ingest_error()) co_return control::failure(500, *error);
        }
        co_return Reply{200, ordered_json{{"success", true}, {"message", "Stream processing started"}}};
    } catch (const std::exception& e) {
        // The text is copied out because the exception ends with its handler, while the log line
        // and the reply come after it.
        error = error_text(e);
    }
    log::get("server")->error("Error starting: {}", log_safe(error, 500));
    co_return control::failure(500, error);
}

// Same shape as _api_start: success returns from inside the try block, so the lines after it run
// only when stop() threw.
boost::asio::awaitable<Reply> control::ControlService::_api_stop() {
    std::string error;
    try {
        co_await stop();
        co_return Reply{200, ordered_json{{"success", true}, {"message", "Stream processing stopped"}}};
    } catch (const std::exception& e) {
        error = error_text(e);
    }
    log::get("server")->error("Error stopping: {}", log_safe(error, 500));
    co_return control::failure(500, error);
}

Reply control::ControlService::_api_skip() {
    try {
        // No suspension here, so the exception can be logged and answered directly in the handler.
        _media->skip_to_live();
        return {200, ordered_json{{"success", true}, {"message", "Skipped to live"}}};
    } catch (const std::exception& e) {
        log::get("server")->error("Error skipping to live: {}", log_safe(e.what(), 500));
        return control::failure(500, e.what());
    }
}

}  // namespace tv
