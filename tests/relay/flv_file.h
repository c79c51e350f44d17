// A small FLV file reader for tests: the tags of a recording, and what the relay sends of them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "rtmp/amf0.h"

namespace tv::test {

struct FlvTag {
    uint8_t type = 0;        // 8 audio, 9 video, 18 script data
    int64_t timestamp = 0;   // milliseconds
    Bytes data;

    bool is_video() const { return type == 9; }
    bool is_audio() const { return type == 8; }
    // AVC or AAC sequence header.
    bool is_sequence_header() const {
        if (data.size() < 2) return false;
        if (is_video()) return (data[0] & 0x0F) == 7 && data[1] == 0;
        if (is_audio()) return (data[0] >> 4) == 10 && data[1] == 0;
        return false;
    }
    // The AVC end-of-sequence tag a recording ends with; readers do not count it as a frame.
    bool is_end_of_sequence() const { return is_video() && data.size() >= 2 && (data[0] & 0x0F) == 7 && data[1] == 2; }
};

inline std::vector<FlvTag> parse_flv(const std::string& bytes) {
    auto u8 = [&](size_t i) { return static_cast<uint8_t>(bytes.at(i)); };
    if (bytes.size() < 13 || bytes.compare(0, 3, "FLV") != 0) throw std::runtime_error("not an FLV file");
    const size_t header = (uint32_t{u8(5)} << 24) | (uint32_t{u8(6)} << 16) | (uint32_t{u8(7)} << 8) | u8(8);
    std::vector<FlvTag> tags;
    size_t pos = header + 4;  // first previous-tag-size
    while (pos + 11 <= bytes.size()) {
        FlvTag t;
        t.type = u8(pos) & 0x1F;
        const size_t size = (size_t{u8(pos + 1)} << 16) | (size_t{u8(pos + 2)} << 8) | u8(pos + 3);
        t.timestamp = (int64_t{u8(pos + 7)} << 24) | (int64_t{u8(pos + 4)} << 16) | (int64_t{u8(pos + 5)} << 8) | u8(pos + 6);
        if (pos + 11 + size > bytes.size()) break;
        t.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos + 11),
                      bytes.begin() + static_cast<std::ptrdiff_t>(pos + 11 + size));
        tags.push_back(std::move(t));
        pos += 11 + size + 4;
    }
    return tags;
}

// The metadata body as an encoder sends it: "@setDataFrame" before the script tag's values.
inline Bytes set_data_frame(const FlvTag& script) {
    Bytes out;
    amf0::put_string(out, "@setDataFrame");
    out.insert(out.end(), script.data.begin(), script.data.end());
    return out;
}

}  // namespace tv::test
