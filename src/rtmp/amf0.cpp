#include "rtmp/amf0.h"

#include <bit>
#include <cstring>
#include <string>

namespace tv::amf0 {
namespace {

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

void put_f64(Bytes& out, double d) {
    uint64_t bits = std::bit_cast<uint64_t>(d);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
}

void put_short_text(Bytes& out, std::string_view s) {
    if (s.size() > kMaxShortString)
        throw EncodeError("AMF0 string of " + std::to_string(s.size()) + " bytes exceeds 65535 bytes");
    put_u16(out, static_cast<uint16_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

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
                put_string(tmp, x);
            } else if constexpr (std::is_same_v<T, Object>) {
                tmp.push_back(kObject);
                put_properties(tmp, x.props);
            } else if constexpr (std::is_same_v<T, EcmaArray>) {
                tmp.push_back(kEcmaArray);
                put_u32(tmp, x.declared_count);
                put_properties(tmp, x.props);
            } else if constexpr (std::is_same_v<T, StrictArray>) {
                if (x.items.size() > 0xFFFFFFFFu) throw EncodeError("AMF0 strict array too long");
                tmp.push_back(kStrictArray);
                put_u32(tmp, static_cast<uint32_t>(x.items.size()));
                for (const auto& item : x.items) put_value(tmp, item);
            } else if constexpr (std::is_same_v<T, Reference>) {
                tmp.push_back(kReference);
                put_u16(tmp, x.index);
            } else if constexpr (std::is_same_v<T, Date>) {
                tmp.push_back(kDate);
                put_f64(tmp, x.millis);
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

Value Decoder::read() { return read_value(0); }

uint8_t Decoder::u8() {
    if (remaining() < 1) throw DecodeError("AMF0 value truncated at offset " + std::to_string(pos_));
    return bytes_[pos_++];
}

uint16_t Decoder::u16() {
    if (remaining() < 2) throw DecodeError("AMF0 value truncated at offset " + std::to_string(pos_));
    uint16_t v = static_cast<uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
}

uint32_t Decoder::u32() {
    if (remaining() < 4) throw DecodeError("AMF0 value truncated at offset " + std::to_string(pos_));
    uint32_t v = (uint32_t{bytes_[pos_]} << 24) | (uint32_t{bytes_[pos_ + 1]} << 16) |
                 (uint32_t{bytes_[pos_ + 2]} << 8) | uint32_t{bytes_[pos_ + 3]};
    pos_ += 4;
    return v;
}

double Decoder::f64() {
    if (remaining() < 8) throw DecodeError("AMF0 number truncated at offset " + std::to_string(pos_));
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes_[pos_ + i];
    pos_ += 8;
    return std::bit_cast<double>(bits);
}

std::string Decoder::text(size_t n) {
    if (remaining() < n) throw DecodeError("AMF0 string truncated at offset " + std::to_string(pos_));
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return s;
}

std::vector<Property> Decoder::read_properties(size_t depth) {
    std::vector<Property> props;
    while (true) {
        uint16_t key_len = u16();
        if (key_len == 0 && remaining() >= 1 && bytes_[pos_] == kObjectEnd) {
            ++pos_;
            return props;
        }
        if (props.size() >= limits_.max_items) throw DecodeError("AMF0 object has too many entries");
        std::string key = text(key_len);
        Value value = read_value(depth + 1);
        props.push_back(Property{std::move(key), std::move(value)});
    }
}

Value Decoder::read_value(size_t depth) {
    if (depth > limits_.max_depth) throw DecodeError("AMF0 values nested too deeply");
    size_t at = pos_;
    uint8_t marker = u8();
    switch (marker) {
        case kNumber:
            return Value(f64());
        case kBoolean:
            return Value(u8() != 0);
        case kString: {
            uint16_t n = u16();
            return Value(text(n));
        }
        case kObject:
            return Value(Object{read_properties(depth)});
        case kNull:
            return Value(Null{});
        case kUndefined:
            return Value(Undefined{});
        case kReference:
            return Value(Reference{u16()});
        case kEcmaArray: {
            uint32_t count = u32();
            return Value(EcmaArray{count, read_properties(depth)});
        }
        case kStrictArray: {
            uint32_t count = u32();
            if (count > limits_.max_items) throw DecodeError("AMF0 strict array has too many entries");
            // Every element takes at least one byte, so the count cannot drive work past the input.
            if (count > remaining()) throw DecodeError("AMF0 strict array truncated at offset " + std::to_string(at));
            // No reserve from the count: nested arrays would each reserve for the whole rest of
            // the body at once. Grown as elements arrive, memory follows the bytes read.
            StrictArray arr;
            for (uint32_t i = 0; i < count; ++i) arr.items.push_back(read_value(depth + 1));
            return Value(std::move(arr));
        }
        case kDate: {
            Date d;
            d.millis = f64();
            d.timezone = static_cast<int16_t>(u16());
            return Value(d);
        }
        case kLongString: {
            uint32_t n = u32();
            return Value(LongString{text(n)});
        }
        default:
            throw DecodeError("unsupported AMF0 marker 0x" +
                              std::string{"0123456789abcdef"[marker >> 4], "0123456789abcdef"[marker & 15]} +
                              " at offset " + std::to_string(at));
    }
}

std::vector<Value> decode_all(std::span<const uint8_t> body, DecodeLimits limits) {
    Decoder d(body, limits);
    std::vector<Value> values;
    while (!d.at_end()) values.push_back(d.read());
    return values;
}

}  // namespace tv::amf0
