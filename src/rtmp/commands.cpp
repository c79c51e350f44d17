#include "rtmp/commands.h"

#include <bit>

#include "common/numeric.h"
#include "common/text.h"

namespace tv::rtmp::commands {
namespace {

uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

double be_double(std::span<const uint8_t> b, size_t at) {
    uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i) bits = (bits << 8) | b[at + i];
    return std::bit_cast<double>(bits);
}

amf0::Property prop(std::string key, amf0::Value value) { return amf0::Property{std::move(key), std::move(value)}; }

amf0::Object status(const char* code, const char* description) {
    return amf0::Object{{prop("level", "status"), prop("code", code), prop("description", description)}};
}

}  // namespace

std::optional<CommandHead> parse_head(std::span<const uint8_t> body) {
    if (body.size() < 3 || body[0] != amf0::kString) return std::nullopt;
    const size_t n = be16(body, 1);
    if (body.size() < 3 + n) return std::nullopt;
    auto name = utf8_strict(std::string_view(reinterpret_cast<const char*>(body.data() + 3), n));
    if (!name) throw CommandError("command name is not valid UTF-8");
    CommandHead head{std::move(*name), 0};
    const size_t p = 3 + n;
    if (p + 9 <= body.size() && body[p] == amf0::kNumber)
        head.txn_id = trunc_or_throw(be_double(body, p + 1), "transaction id");
    return head;
}

std::optional<std::string> publish_name(std::span<const uint8_t> body) {
    const size_t len = body.size();
    size_t pos = 0;
    int count = 0;
    while (pos < len && count < 4) {
        switch (body[pos]) {
            case amf0::kString: {
                ++pos;
                if (pos + 2 > len) return std::nullopt;
                const size_t n = be16(body, pos);
                pos += 2;
                if (pos + n > len) return std::nullopt;
                ++count;
                if (count == 4) return utf8_lenient(std::string_view(reinterpret_cast<const char*>(body.data() + pos), n));
                pos += n;
                break;
            }
            case amf0::kNumber:
                pos += 9;
                ++count;
                break;
            case amf0::kNull:
                pos += 1;
                ++count;
                break;
            case amf0::kBoolean:
                pos += 2;
                ++count;
                break;
            case amf0::kObject:
                // Skip to the first end sequence, starting at the marker itself.
                while (pos + 2 < len) {
                    if (body[pos] == 0x00 && body[pos + 1] == 0x00 && body[pos + 2] == amf0::kObjectEnd) {
                        pos += 3;
                        break;
                    }
                    ++pos;
                }
                ++count;
                break;
            default:
                ++pos;
                break;
        }
    }
    return std::nullopt;
}

amf0::Object connect_props() {
    return amf0::Object{{prop("fmsVer", "FMS/3,5,7,7009"), prop("capabilities", 31), prop("mode", 1)}};
}

amf0::Object connect_info() {
    return amf0::Object{{prop("level", "status"), prop("code", "NetConnection.Connect.Success"),
                         prop("description", "Connection succeeded."), prop("objectEncoding", 0)}};
}

amf0::Object publish_status() { return status("NetStream.Publish.Start", "Publishing started."); }

amf0::Object play_status() { return status("NetStream.Play.Start", "Playing started."); }

Bytes result_body(int64_t txn_id, const std::optional<amf0::Object>& props, const ResultInfo& info) {
    Bytes body;
    amf0::put_string(body, "_result");
    amf0::put_number(body, static_cast<double>(txn_id));
    if (props && !props->props.empty()) {
        amf0::put_value(body, amf0::Value(*props));
    } else {
        amf0::put_null(body);
    }
    if (const auto* obj = std::get_if<amf0::Object>(&info)) {
        amf0::put_value(body, amf0::Value(*obj));
    } else if (const auto* num = std::get_if<double>(&info)) {
        amf0::put_number(body, *num);
    } else {
        amf0::put_null(body);
    }
    return body;
}

Bytes status_body(const amf0::Object& info) {
    Bytes body;
    amf0::put_string(body, "onStatus");
    amf0::put_number(body, 0);
    amf0::put_null(body);
    amf0::put_value(body, amf0::Value(info));
    return body;
}

Bytes u32_body(uint32_t v) {
    return Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                 static_cast<uint8_t>(v)};
}

Bytes peer_bandwidth_body(uint32_t bandwidth) {
    Bytes b = u32_body(bandwidth);
    b.push_back(0x02);
    return b;
}

Bytes user_control_body(uint16_t event_type, uint32_t event_data) {
    Bytes b{static_cast<uint8_t>(event_type >> 8), static_cast<uint8_t>(event_type)};
    Bytes d = u32_body(event_data);
    b.insert(b.end(), d.begin(), d.end());
    return b;
}

}  // namespace tv::rtmp::commands
