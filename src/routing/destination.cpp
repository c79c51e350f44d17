/*
 * Turns the user's settings and a stream's size or position into the address, key, orientation and
 * message stream id of a session, without keeping any state. Address and key are each picked by
 * the custom-mode flag, so both must be asked for with the same flag value. The orientation
 * strings link the rest: rtmp_stream_id_for and restream_url_for match them by exact text, so a
 * changed spelling must change in all of them.
 */
#include "routing/destination.h"

#include "common/text.h"

namespace tv::routing {
namespace {

// `from` must not be empty: find would then match at every position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Going on behind the inserted text keeps a replacement that contains `from` from being
        // replaced again.
        pos += to.size();
    }
    return s;
}

// The caller checks the ending first; a `tail` longer than `s` would wrap the unsigned
// subtraction.
std::string replace_tail(const std::string& s, size_t tail, const std::string& with) {
    return s.substr(0, s.size() - tail) + with;
}

}  // namespace

std::string ingest_url(const std::string& ingest_host_setting, const std::string& default_host) {
    if (ingest_host_setting.empty()) return "rtmp://" + default_host + "/app";
    std::string server = ingest_host_setting;
    if (!starts_with(server, "rtmp://")) server = "rtmp://" + server;
    if (!ends_with(server, "/app")) server += "/app";
    return server;
}

std::string custom_rtmp_url(const std::string& custom_rtmp_server) {
    std::string server = trim(custom_rtmp_server);
    if (server.empty()) return "";
    if (starts_with(server, "rtmp://") || starts_with(server, "rtmps://")) return server;
    return "rtmp://" + server;
}

std::string forward_server_url(bool use_custom_rtmp, const std::string& custom_url, const std::string& ingest_url) {
    if (use_custom_rtmp) return custom_url;
    return ingest_url;
}

std::string forward_stream_key(bool use_custom_rtmp, const std::string& custom_stream_key,
                               const std::string& stream_key) {
    return use_custom_rtmp ? trim(custom_stream_key) : stream_key;
}

std::string orientation_from_size(int64_t width, int64_t height) {
    return width > height ? "horizontal" : "vertical";
}

std::string orientation_from_position(size_t position) {
    if (position == 0) return "horizontal";
    if (position == 1) return "vertical";
    return "stream_" + std::to_string(position);
}

uint32_t rtmp_stream_id_for(const std::string& orientation, size_t position) {
    // The orientation wins over the position: "vertical" at position 0 gives 2, while "stream_2"
    // at position 2 gives 3.
    if (orientation == "horizontal") return 1;
    if (orientation == "vertical") return 2;
    return static_cast<uint32_t>(position + 1);
}

std::optional<std::string> restream_url_for(const std::string& url, const std::string& orientation) {
    if (url.find(RESTREAM_DOMAIN) == std::string::npos) return std::nullopt;
    const auto has = [&](const char* part) { return url.find(part) != std::string::npos; };
    if (orientation == "horizontal") {
        // The counts are the lengths of the endings tested: 5 for "/live", 9 for "/vertical", 11
        // for "/horizontal". So a path "/live" becomes "/vertical" for a vertical stream.
        if (ends_with(url, "/live")) return replace_tail(url, 5, "/horizontal");
        if (has("/live/")) return replace_all(url, "/live/", "/horizontal/");
        if (has("/vertical/")) return replace_all(url, "/vertical/", "/horizontal/");
        if (ends_with(url, "/vertical")) return replace_tail(url, 9, "/horizontal");
    } else if (orientation == "vertical") {
        if (ends_with(url, "/horizontal")) return replace_tail(url, 11, "/vertical");
        if (has("/horizontal/")) return replace_all(url, "/horizontal/", "/vertical/");
        if (has("/live/")) return replace_all(url, "/live/", "/vertical/");
        if (ends_with(url, "/live")) return replace_tail(url, 5, "/vertical");
    }
    return std::nullopt;
}

}  // namespace tv::routing
