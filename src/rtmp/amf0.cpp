/*
 * Turns AMF0 values into bytes and bytes back into values, with multi-byte fields sent high byte
 * first. Encoding recurses through put_value and put_properties. Decoding mirrors it: read_value
 * and read_properties call each other over one span, moving pos_ forward, and each step reports
 * failure by returning false after fail() has noted the reason. read() turns that into an
 * exception and try_read() into an empty result. The decoder keeps a view of the input, not a
 * copy, so the bytes must outlive it.
 */
#include "rtmp/amf0.h"

#include <bit>
#include <cstring>
#include <string>

namespace tv::amf0 {
namespace {

// The largest length the 2-byte prefix can hold.
constexpr size_t kMaxShortString = 0xFFFF;

void put_u16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_u32(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Sends the raw bits, so negative zero and NaN payloads survive a round trip. 1.0 goes out as 3F
// F0 and six zero bytes.
void put_f64(Bytes& out, double d) {
    uint64_t bits = std::bit_cast<uint64_t>(d);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
}

// The length is checked before the cast: 65,536 would otherwise be written as a prefix of 0 with
// all the text behind it.
void put_short_text(Bytes& out, std::string_view s) {
    if (s.size() > kMaxShortString)
        throw EncodeError("AMF0 string of " + std::to_string(s.size()) + " bytes exceeds 65535 bytes");
    put_u16(out, static_cast<uint16_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// Keeps order and duplicate keys as they are. Objects and ECMA arrays share this body, whose end
// is an empty key followed by the end marker: 00 00 09.
void put_properties(Bytes& out, const std::vector<Property>& props) {
    for (const auto& p : props) {
        put_key(out, p.key);
        put_value(out, p.value);
    }
    out.push_back(0x00);
    out.push_back(0x00);
    out.push_back(kObjectEnd);
}

}  // namespace

void put_number(Bytes& out, double n) {
    out.push_back(kNumber);
    put_f64(out, n);
}

void put_bool(Bytes& out, bool b) {
    out.push_back(kBoolean);
    out.push_back(b ? 0x01 : 0x00);
}

void put_string(Bytes& out, std::string_view s) {
    // Checked here as well as in put_short_text, because by then the marker would already stand in
    // `out` without its string.
    if (s.size() > kMaxShortString)
        throw EncodeError("AMF0 string of " + std::to_string(s.size()) + " bytes exceeds 65535 bytes");
    out.push_back(kString);
    put_short_text(out, s);
}

void put_null(Bytes& out) { out.push_back(kNull); }

void put_key(Bytes& out, std::string_view key) { put_short_text(out, key); }

void put_value(Bytes& out, const Value& value) {
    // Build into a scratch buffer so a failing nested value leaves `out` untouched.
    Bytes tmp;
    // The branch is picked at compile time and there is no final else, so a type added to the
    // variant needs a branch here or it would encode to nothing.
    std::visit(
        [&tmp](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Null>) {
                put_null(tmp);
            } else if constexpr (std::is_same_v<T, Undefined>) {
                tmp.push_back(kUndefined);
            } else if constexpr (std::is_same_v<T, double>) {
                put_number(tmp, x);
            } else if constexpr (std::is_same_v<T, bool>) {
                put_bool(tmp, x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                // A string over 65,535 bytes throws; it is not switched to the long form, which
                // the caller chooses with LongString.
                put_string(tmp, x);
            } else if constexpr (std::is_same_v<T, Object>) {
                tmp.push_back(kObject);
                put_properties(tmp, x.props);
            } else if constexpr (std::is_same_v<T, EcmaArray>) {
                tmp.push_back(kEcmaArray);
                // The stored count is written, not the number of entries, so an array read with a
                // count of 0 and five entries goes out with 0 again.
                put_u32(tmp, x.declared_count);
                put_properties(tmp, x.props);
            } else if constexpr (std::is_same_v<T, StrictArray>) {
                if (x.items.size() > 0xFFFFFFFFu) throw EncodeError("AMF0 strict array too long");
                tmp.push_back(kStrictArray);
                put_u32(tmp, static_cast<uint32_t>(x.items.size()));
                // Each nested call has its own scratch buffer, so an item's bytes are copied once
                // more for every level around it.
                for (const auto& item : x.items) put_value(tmp, item);
            } else if constexpr (std::is_same_v<T, Reference>) {
                tmp.push_back(kReference);
                put_u16(tmp, x.index);
            } else if constexpr (std::is_same_v<T, Date>) {
                tmp.push_back(kDate);
                put_f64(tmp, x.millis);
                // The cast keeps the two's complement bits: -60 goes out as FF C4, and the decoder
                // casts it back.
                put_u16(tmp, static_cast<uint16_t>(x.timezone));
            } else if constexpr (std::is_same_v<T, LongString>) {
                if (x.text.size() > 0xFFFFFFFFu) throw EncodeError("AMF0 long string too long");
                tmp.push_back(kLongString);
                put_u32(tmp, static_cast<uint32_t>(x.text.size()));
                tmp.insert(tmp.end(), x.text.begin(), x.text.end());
            }
        },
        value.v);
    out.insert(out.end(), tmp.begin(), tmp.end());
}

Bytes encode(const Value& v) {
    Bytes out;
    put_value(out, v);
    return out;
}

Decoder::Decoder(std::span<const uint8_t> bytes, DecodeLimits limits) : bytes_(bytes), limits_(limits) {}

// Reads one value from the current position. At the end of the input this is a truncation fault,
// so callers test at_end() first. After a failure the position stays where decoding stopped,
// possibly inside the value.
Value Decoder::read() {
    Value v;
    if (!read_value(0, v)) throw DecodeError(error());
    return v;
}

std::optional<Value> Decoder::try_read() {
    // Built in place so that decoding fills the returned value directly.
    std::optional<Value> v(std::in_place);
    if (!read_value(0, *v)) return std::nullopt;
    return v;
}

// A successful read does not clear the fault, so the text describes the latest failure, not
// necessarily the latest read.
std::string Decoder::error() const {
    const std::string at = std::to_string(fault_at_);
    switch (fault_) {
        case Fault::kNone: return {};
        case Fault::kValueTruncated: return "AMF0 value truncated at offset " + at;
        case Fault::kNumberTruncated: return "AMF0 number truncated at offset " + at;
        case Fault::kStringTruncated: return "AMF0 string truncated at offset " + at;
        case Fault::kTooDeep: return "AMF0 values nested too deeply";
        case Fault::kObjectTooLong: return "AMF0 object has too many entries";
        case Fault::kStrictArrayTooLong: return "AMF0 strict array has too many entries";
        case Fault::kStrictArrayTruncated: return "AMF0 strict array truncated at offset " + at;
        case Fault::kUnsupportedMarker:
            return "unsupported AMF0 marker 0x" +
                   std::string{"0123456789abcdef"[fault_marker_ >> 4], "0123456789abcdef"[fault_marker_ & 15]} +
                   " at offset " + at;
    }
    return {};
}

// Returns false so that a step can note its fault and leave in one statement.
bool Decoder::fail(Fault fault, size_t at, uint8_t marker) {
    fault_ = fault;
    fault_at_ = at;
    fault_marker_ = marker;
    return false;
}

// Like the other fixed-size readers, it checks the length first and leaves pos_ alone on failure,
// so the noted offset is where the missing field begins.
bool Decoder::u8(uint8_t& v) {
    if (remaining() < 1) return fail(Fault::kValueTruncated, pos_);
    v = bytes_[pos_++];
    return true;
}

bool Decoder::u16(uint16_t& v) {
    if (remaining() < 2) return fail(Fault::kValueTruncated, pos_);
    v = static_cast<uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
}

bool Decoder::u32(uint32_t& v) {
    if (remaining() < 4) return fail(Fault::kValueTruncated, pos_);
    // Each byte is widened to unsigned before the shift; as a plain int, a first byte of 0x80 or
    // more would be shifted into the sign bit.
    v = (uint32_t{bytes_[pos_]} << 24) | (uint32_t{bytes_[pos_ + 1]} << 16) | (uint32_t{bytes_[pos_ + 2]} << 8) |
        uint32_t{bytes_[pos_ + 3]};
    pos_ += 4;
    return true;
}

bool Decoder::f64(double& v) {
    if (remaining() < 8) return fail(Fault::kNumberTruncated, pos_);
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes_[pos_ + i];
    pos_ += 8;
    v = std::bit_cast<double>(bits);
    return true;
}

// The length is compared with what is left before anything is allocated, so a declared 4 GB in a
// short body costs nothing. The bytes are copied without a UTF-8 check.
bool Decoder::text(size_t n, std::string& s) {
    if (remaining() < n) return fail(Fault::kStringTruncated, pos_);
    s.assign(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return true;
}

bool Decoder::read_properties(size_t depth, std::vector<Property>& props) {
    while (true) {
        uint16_t key_len = 0;
        if (!u16(key_len)) return false;
        // An empty key ends the list only when the end marker follows. With another marker behind
        // it, it is an ordinary entry whose key is empty.
        if (key_len == 0 && remaining() >= 1 && bytes_[pos_] == kObjectEnd) {
            ++pos_;
            return true;
        }
        // Tested after the end marker, so an object with exactly max_items entries still closes
        // normally.
        if (props.size() >= limits_.max_items) return fail(Fault::kObjectTooLong, pos_);
        // Filled in place: an entry cut short is dropped with the whole value.
        Property& p = props.emplace_back();
        if (!text(key_len, p.key) || !read_value(depth + 1, p.value)) return false;
    }
}

// The outermost value has depth 0, so a max_depth of 32 admits 33 levels. The check comes before
// the marker is read and bounds the recursion.
bool Decoder::read_value(size_t depth, Value& out) {
    if (depth > limits_.max_depth) return fail(Fault::kTooDeep, pos_);
    const size_t at = pos_;
    uint8_t marker = 0;
    if (!u8(marker)) return false;
    switch (marker) {
        case kNumber:
            // emplace switches the variant to the new type and returns a reference into it, which
            // the reader then fills without a temporary.
            return f64(out.v.emplace<double>());
        case kBoolean: {
            uint8_t b = 0;
            if (!u8(b)) return false;
            out.v.emplace<bool>(b != 0);
            return true;
        }
        case kString: {
            uint16_t n = 0;
            return u16(n) && text(n, out.v.emplace<std::string>());
        }
        case kObject:
            return read_properties(depth, out.v.emplace<Object>().props);
        case kNull:
            out.v.emplace<Null>();
            return true;
        case kUndefined:
            out.v.emplace<Undefined>();
            return true;
        case kReference:
            return u16(out.v.emplace<Reference>().index);
        case kEcmaArray: {
            uint32_t count = 0;
            if (!u32(count)) return false;
            EcmaArray& arr = out.v.emplace<EcmaArray>();
            arr.declared_count = count;
            // The declared count does not steer the loop; the entries run until the end marker.
            return read_properties(depth, arr.props);
        }
        case kStrictArray: {
            uint32_t count = 0;
            if (!u32(count)) return false;
            if (count > limits_.max_items) return fail(Fault::kStrictArrayTooLong, pos_);
            // Every element takes at least one byte, so the count cannot drive work past the input.
            if (count > remaining()) return fail(Fault::kStrictArrayTruncated, at);
            // No reserve from the count: nested arrays would each reserve for the whole rest of
            // the body at once. Grown as elements arrive, memory follows the bytes read.
            StrictArray& arr = out.v.emplace<StrictArray>();
            // The reference from emplace_back stays valid during the call, since the recursion
            // adds to the item's own containers and not to this array.
            for (uint32_t i = 0; i < count; ++i)
                if (!read_value(depth + 1, arr.items.emplace_back())) return false;
            return true;
        }
        case kDate: {
            Date& d = out.v.emplace<Date>();
            uint16_t tz = 0;
            if (!f64(d.millis) || !u16(tz)) return false;
            d.timezone = static_cast<int16_t>(tz);
            return true;
        }
        case kLongString: {
            uint32_t n = 0;
            return u32(n) && text(n, out.v.emplace<LongString>().text);
        }
        default:
            // An end marker where a value should start also lands here. The fault points at the
            // marker itself, not at the byte after it.
            return fail(Fault::kUnsupportedMarker, at, marker);
    }
}

// Each read consumes at least a marker or throws, so the loop ends. An empty body gives an empty
// list, and a fault in a later value discards the earlier ones too. The item limit applies to each
// container, not to the body as a whole.
std::vector<Value> decode_all(std::span<const uint8_t> body, DecodeLimits limits) {
    Decoder d(body, limits);
    std::vector<Value> values;
    while (!d.at_end()) values.push_back(d.read());
    return values;
}

}  // namespace tv::amf0
