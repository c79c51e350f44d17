// The ingest's command layer as pure functions over bodies: reading a command's name, transaction
// id and publishing name, and building every reply body the ingest sends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>

#include "common/bytes.h"
#include "rtmp/amf0.h"

namespace tv::rtmp::commands {

class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CommandHead {
    std::string name;  // valid UTF-8
    int64_t txn_id = 0;
};

// Name and transaction id of a command body. nullopt when the body does not start with a
// complete AMF0 string (ignored without a word). Throws CommandError for a name that is not
// UTF-8 or a transaction id that is not a finite number within 64 bits.
std::optional<CommandHead> parse_head(std::span<const uint8_t> body);

// The publishing name of a publish body: its fourth value when that is a string, invalid UTF-8
// dropped; nullopt when the fourth value is missing, of another type or runs past the body.
std::optional<std::string> publish_name(std::span<const uint8_t> body);

// Reply records, in their wire order.
amf0::Object connect_props();
amf0::Object connect_info();
amf0::Object publish_status();
amf0::Object play_status();

// "info" of a "_result": nothing (null), a record or a number.
using ResultInfo = std::variant<std::monostate, amf0::Object, double>;

// "_result", txn, props (null when absent or empty), info.
Bytes result_body(int64_t txn_id, const std::optional<amf0::Object>& props, const ResultInfo& info);
// "onStatus", 0, null, info.
Bytes status_body(const amf0::Object& info);

// Protocol control bodies.
Bytes u32_body(uint32_t value);
Bytes peer_bandwidth_body(uint32_t bandwidth);  // value then limit type 2 (dynamic)
Bytes user_control_body(uint16_t event_type, uint32_t event_data);

}  // namespace tv::rtmp::commands
