// The status reply laid out from the media path's snapshot and the service's own fields.
#pragma once

#include <optional>
#include <string>

#include "common/json_py.h"
#include "routing/status_snapshot.h"

namespace tv::control {

// What the service itself adds to the status.
struct ServiceStatus {
    std::string version;
    ordered_json update_available = nullptr;  // {"version", "release_notes"[, "failed_attempt"]} or null
    std::string twitch_server;                // the direct mode's ingest address
    std::string forward_server;               // where the next session goes (no key)
    bool use_custom_rtmp = false;
    bool has_stream_key = false;
    ordered_json overlay = ordered_json::object();
    std::optional<std::string> settings_error;
    ordered_json settings_unreadable = nullptr;  // {"reason", "file", "kept_as"} or null
};

// The reply's keys in their order; failures only while they stand. `now` is the wall clock.
ordered_json status_reply(const routing::StatusSnapshot& media, const ServiceStatus& service, double now);

}  // namespace tv::control
