#include "routing/amf0_metadata.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "common/log.h"
#include "common/text.h"

namespace tv::routing {
namespace {

constexpr uint8_t kNumber = 0x00, kBoolean = 0x01, kString = 0x02, kObject = 0x03, kNull = 0x05,
                  kUndefined = 0x06, kReference = 0x07, kEcmaArray = 0x08, kStrictArray = 0x0A, kDate = 0x0B,
                  kLongString = 0x0C, kUnsupported = 0x0D, kXmlDocument = 0x0F, kTypedObject = 0x10;
constexpr int kMaxDepth = 32;

std::shared_ptr<spdlog::logger> logger() { return tv::log::get("server"); }

uint16_t be16(const Bytes& b, size_t p) { return static_cast<uint16_t>((b[p] << 8) | b[p + 1]); }
uint32_t be32(const Bytes& b, size_t p) {
    return (uint32_t(b[p]) << 24) | (uint32_t(b[p + 1]) << 16) | (uint32_t(b[p + 2]) << 8) | uint32_t(b[p + 3]);
}

enum class Skip { ok, truncated, unsupported };

struct Skipped {
    Skip status;
    size_t size;
};

Skipped skip_value(const Bytes& b, size_t pos, int depth);

// Properties of an object or ECMA array, up to and including the end marker.
Skipped skip_properties(const Bytes& b, size_t pos, int depth) {
    const size_t start = pos;
    while (true) {
        if (pos + 2 > b.size()) return {Skip::truncated, 0};
        const size_t klen = be16(b, pos);
        if (klen == 0 && pos + 2 < b.size() && b[pos + 2] == 0x09) return {Skip::ok, pos + 3 - start};
        pos += 2 + klen;
        if (pos >= b.size()) return {Skip::truncated, 0};
        const Skipped v = skip_value(b, pos, depth + 1);
        if (v.status != Skip::ok) return v;
        pos += v.size;
    }
}

Skipped skip_value(const Bytes& b, size_t pos, int depth) {
    if (depth > kMaxDepth) return {Skip::unsupported, 0};
    if (pos >= b.size()) return {Skip::truncated, 0};
    const size_t avail = b.size() - pos;
    const auto fixed = [&](size_t n) -> Skipped {
        return n <= avail ? Skipped{Skip::ok, n} : Skipped{Skip::truncated, 0};
    };
    switch (b[pos]) {
        case kNumber: return fixed(9);
        case kBoolean: return fixed(2);
        case kString:
            if (avail < 3) return {Skip::truncated, 0};
            return fixed(3 + be16(b, pos + 1));
        case kNull:
        case kUndefined:
        case kUnsupported: return fixed(1);
        case kReference: return fixed(3);
        case kDate: return fixed(11);
        case kLongString:
        case kXmlDocument:
            if (avail < 5) return {Skip::truncated, 0};
            return fixed(5 + size_t(be32(b, pos + 1)));
        case kObject: {
            const Skipped p = skip_properties(b, pos + 1, depth);
            return p.status == Skip::ok ? Skipped{Skip::ok, 1 + p.size} : p;
        }
        case kEcmaArray: {
            if (avail < 5) return {Skip::truncated, 0};
            const Skipped p = skip_properties(b, pos + 5, depth);
            return p.status == Skip::ok ? Skipped{Skip::ok, 5 + p.size} : p;
        }
        case kTypedObject: {
            if (avail < 3) return {Skip::truncated, 0};
            const size_t name = 3 + be16(b, pos + 1);
            if (name > avail) return {Skip::truncated, 0};
            const Skipped p = skip_properties(b, pos + name, depth);
            return p.status == Skip::ok ? Skipped{Skip::ok, name + p.size} : p;
        }
        case kStrictArray: {
            if (avail < 5) return {Skip::truncated, 0};
            const uint32_t count = be32(b, pos + 1);
            size_t at = pos + 5;
            // Every element takes at least one byte, so the loop ends with the body.
            for (uint32_t i = 0; i < count; ++i) {
                const Skipped v = skip_value(b, at, depth + 1);
                if (v.status != Skip::ok) return v;
                at += v.size;
            }
            return {Skip::ok, at - pos};
        }
        default: return {Skip::unsupported, 0};
    }
}

void put_u16(Bytes& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_u32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void put_short_string(Bytes& out, const std::string& s) {
    if (s.size() > 0xFFFF) throw std::length_error("string of " + std::to_string(s.size()) + " bytes");
    put_u16(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

void put_value(Bytes& out, const MetadataValue& v) {
    if (std::holds_alternative<std::monostate>(v)) {
        out.push_back(kNull);
    } else if (auto b = std::get_if<bool>(&v)) {
        out.push_back(kBoolean);
        out.push_back(*b ? 1 : 0);
    } else if (auto d = std::get_if<double>(&v)) {
        out.push_back(kNumber);
        const uint64_t bits = std::bit_cast<uint64_t>(*d);
        for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(bits >> s));
    } else if (auto t = std::get_if<std::string>(&v)) {
        out.push_back(kString);
        put_short_string(out, *t);
    } else {
        const auto& raw = std::get<RawAmf0>(v).bytes;
        out.insert(out.end(), raw.begin(), raw.end());
    }
}

// Texts of the walk, which differ slightly between the rewrite and the vertical canvas walk.
struct WalkTexts {
    const char* missing_first;
    const char* bad_first;
    const char* missing_second;
    const char* bad_second;
    const char* bad_ecma_length;
};

constexpr WalkTexts kRewriteTexts{
    "Missing @setDataFrame marker, returning original", "Invalid @setDataFrame string length, returning original",
    "Missing onMetaData marker, returning original", "Invalid onMetaData string length, returning original",
    "Invalid ECMA array length, returning original"};
constexpr WalkTexts kCanvasTexts{"Missing @setDataFrame marker, returning original metadata",
                                 "Invalid @setDataFrame string length, returning original metadata",
                                 "Missing onMetaData marker, returning original metadata",
                                 "Invalid onMetaData string length, returning original metadata",
                                 "Invalid ECMA array length, returning original metadata"};

// Reads the properties of a metadata body into `map`, every value kept raw. False (with its
// warning logged) when the body must be given back unchanged. A body cut off inside a property
// keeps the properties before the cut.
bool read_properties(const Bytes& b, MetadataMap& map, const WalkTexts& texts, bool canvas) {
    auto log = logger();
    size_t pos = 0;
    const auto read_header_string = [&](const char* missing, const char* bad) {
        if (pos >= b.size() || b[pos] != kString) {
            log->warn(missing);
            return false;
        }
        if (pos + 3 > b.size() || pos + 3 + be16(b, pos + 1) > b.size()) {
            log->warn(bad);
            return false;
        }
        pos += 3 + be16(b, pos + 1);
        return true;
    };
    if (!read_header_string(texts.missing_first, texts.bad_first)) return false;
    if (!read_header_string(texts.missing_second, texts.bad_second)) return false;
    if (pos >= b.size() || b[pos] != kEcmaArray) {
        if (canvas) {
            log->warn("Expected ECMA array marker (0x08) at offset {}, got {}, returning original", pos,
                      pos < b.size() ? std::to_string(b[pos]) : std::string("EOF"));
        } else {
            log->warn("Expected ECMA array marker, returning original");
        }
        return false;
    }
    ++pos;
    if (b.size() - pos < 4) {
        log->warn(texts.bad_ecma_length);
        return false;
    }
    if (canvas) log->debug("Parsing ECMA array with {} elements", be32(b, pos));
    pos += 4;
    while (pos < b.size()) {
        if (b.size() - pos >= 3 && b[pos] == 0 && b[pos + 1] == 0 && b[pos + 2] == 0x09) break;
        if (b.size() - pos < 2) break;
        const size_t klen = be16(b, pos);
        pos += 2;
        if (b.size() - pos < klen) break;
        std::string key(reinterpret_cast<const char*>(b.data() + pos), klen);
        pos += klen;
        if (pos >= b.size()) break;
        const Skipped v = skip_value(b, pos, 0);
        if (v.status == Skip::truncated) break;
        if (v.status == Skip::unsupported) {
            log->warn("Failed to process metadata: AMF0 value of type {} for key '{}' cannot be carried, returning original",
                      b[pos], log_safe(key));
            return false;
        }
        map.set(key, RawAmf0{Bytes(b.begin() + pos, b.begin() + pos + v.size)});
        pos += v.size;
    }
    return true;
}

}  // namespace

size_t amf0_value_size(const Bytes& body, size_t pos, int depth) {
    const Skipped s = skip_value(body, pos, depth);
    return s.status == Skip::ok ? s.size : 0;
}

Bytes encode_amf0_metadata(const MetadataMap& map) {
    Bytes entries;
    uint32_t written = 0;
    for (const auto& [key, value] : map) {
        try {
            Bytes entry;
            put_short_string(entry, key);
            put_value(entry, value);
            entries.insert(entries.end(), entry.begin(), entry.end());
            ++written;
        } catch (const std::exception& e) {
            logger()->warn("Error encoding metadata key '{}': {}, skipping", log_safe(key), e.what());
        }
    }
    Bytes out;
    out.reserve(30 + 4 + entries.size() + 3);
    out.push_back(kString);
    put_short_string(out, "@setDataFrame");
    out.push_back(kString);
    put_short_string(out, "onMetaData");
    out.push_back(kEcmaArray);
    put_u32(out, written);
    out.insert(out.end(), entries.begin(), entries.end());
    out.insert(out.end(), {0x00, 0x00, 0x09});
    logger()->debug("Successfully encoded AMF0 metadata: {} bytes, {} fields", out.size(), map.size());
    return out;
}

bool validate_amf0_metadata(const Bytes& b) {
    auto log = logger();
    if (b.size() < MIN_METADATA_SIZE) {
        log->warn("Metadata too short for validation: {} bytes", b.size());
        return false;
    }
    size_t pos = 0;
    if (b[0] != kString) {
        log->warn("Missing @setDataFrame marker");
        return false;
    }
    if (3 + size_t(be16(b, 1)) > b.size()) {
        log->warn("Invalid @setDataFrame string length");
        return false;
    }
    pos = 3 + be16(b, 1);
    if (pos >= b.size() || b[pos] != kString) {
        log->warn("Missing onMetaData marker");
        return false;
    }
    if (pos + 3 > b.size()) {
        log->warn("Error validating AMF0 metadata: length field cut off at offset {}", pos + 1);
        return false;
    }
    if (pos + 3 + be16(b, pos + 1) > b.size()) {
        log->warn("Invalid onMetaData string length");
        return false;
    }
    pos += 3 + be16(b, pos + 1);
    if (pos >= b.size() || b[pos] != kEcmaArray) {
        log->warn("Missing ECMA array marker");
        return false;
    }
    log->debug("AMF0 metadata structure validated successfully");
    return true;
}

SharedBytes modify_audio_track_metadata(const SharedBytes& body) {
    auto log = logger();
    const size_t size = body ? body->size() : 0;
    if (size < MIN_METADATA_SIZE) {
        log->warn("Invalid metadata for audio track modification: {} bytes, returning original", size);
        return body;
    }
    try {
        MetadataMap map;
        if (!read_properties(*body, map, kRewriteTexts, false)) return body;
        if (!map.contains("audiodatarate")) map.set("audiodatarate", 128.0);
        if (!map.contains("audiosamplerate")) map.set("audiosamplerate", 44100.0);
        if (!map.contains("audiosamplesize")) map.set("audiosamplesize", 16.0);
        if (!map.contains("stereo")) map.set("stereo", true);
        log->debug("Modified metadata for Twitch VOD: {} fields", map.size());
        return share(encode_amf0_metadata(map));
    } catch (const std::exception& e) {
        log->warn("Failed to process metadata: {}, returning original", e.what());
        return body;
    }
}

SharedBytes add_vertical_canvas_identification(const SharedBytes& body, const std::string& orientation) {
    auto log = logger();
    log->info("Adding vertical canvas identification to metadata (orientation: {})", log_safe(orientation));
    try {
        if (!body || !validate_amf0_metadata(*body)) {
            log->warn("Metadata validation failed, returning original");
            return body;
        }
        MetadataMap map;
        if (!read_properties(*body, map, kCanvasTexts, true)) return body;
        map.set("vertical_canvas_plugin", std::string("1.0.3"));
        map.set("vertical_canvas_orientation", orientation);
        map.set("vertical_canvas_source", std::string("Tarrowvane"));
        log->info("Successfully parsed metadata with {} fields, adding vertical canvas identification", map.size());
        Bytes out = encode_amf0_metadata(map);
        if (!validate_amf0_metadata(out)) {
            log->warn("Encoded metadata validation failed, returning original");
            return body;
        }
        log->info("Encoded metadata validation successful");
        return share(std::move(out));
    } catch (const std::exception& e) {
        log->error("Error adding vertical canvas identification: {}, returning original metadata", e.what());
        return body;
    }
}

}  // namespace tv::routing
