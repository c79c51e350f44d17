// Destination values of a relay session: the address and key from the user's settings, the
// canvas orientation of a stream, its RTMP message stream id and the Restream path rule.
// Pure functions; the controller's properties call them with its fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/ordered_map.h"

#ifndef TARROWVANE_DEFAULT_INGEST_HOST
#define TARROWVANE_DEFAULT_INGEST_HOST "live.twitch.tv"
#endif

namespace tv::routing {

// The direct mode's ingest host when the user chose none.
inline constexpr const char* DEFAULT_INGEST_HOST = TARROWVANE_DEFAULT_INGEST_HOST;

// Where new sessions go, as the user set it. Taken whole and given whole: a session that is
// open keeps the destination it opened with.
struct Destination {
    std::string ingest_host;  // the direct mode's chosen ingest server; empty: the default
    bool use_custom_rtmp = false;
    std::string custom_rtmp_server;
    std::string custom_stream_key;
    OrderedMap<std::string, std::string> custom_stream_keys;  // by stream index
    std::string stream_key;  // the direct mode's key when an encoder names none (memory only)
};

// The Restream service's ingest domain (with its leading dot); addresses that contain it get
// one ingest path per canvas orientation.
inline constexpr const char* RESTREAM_DOMAIN = ".restream.io";

// The direct mode's address: the chosen ingest server with "rtmp://" and "/app" added where
// missing (never trimmed), or the default host when none is chosen.
std::string ingest_url(const std::string& ingest_host_setting, const std::string& default_host);

// The custom mode's address: trimmed, "rtmp://" added unless it names rtmp:// or rtmps://;
// empty when the setting is empty.
std::string custom_rtmp_url(const std::string& custom_rtmp_server);

// The address a new relay session connects to. In the custom mode an empty custom address
// gives no address at all: the custom key must never go to the streaming service's ingest.
std::string forward_server_url(bool use_custom_rtmp, const std::string& custom_url, const std::string& ingest_url);

// The key a new relay session publishes with: the trimmed custom key in the custom mode, the
// direct mode's key unchanged otherwise.
std::string forward_stream_key(bool use_custom_rtmp, const std::string& custom_stream_key,
                               const std::string& stream_key);

// "horizontal" when wider than high, otherwise "vertical" (a square canvas is vertical).
std::string orientation_from_size(int64_t width, int64_t height);

// Orientation by a stream's position among all streams: 0 horizontal, 1 vertical, p "stream_<p>".
std::string orientation_from_position(size_t position);

// The RTMP message stream id of a session: 1 horizontal, 2 vertical, else position + 1.
uint32_t rtmp_stream_id_for(const std::string& orientation, size_t position);

// The Restream path rule: for an address containing RESTREAM_DOMAIN, the ingest path of the
// stream's orientation; nullopt when no rule applies (the address stays as it is).
std::optional<std::string> restream_url_for(const std::string& url, const std::string& orientation);

}  // namespace tv::routing
