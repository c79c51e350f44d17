// AMF0 values: an ordered, bit-exact value model, encoders and a bounded decoder.
// Used by the ingest (commands, metadata), the relay client (commands) and routing (metadata rewrite).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/bytes.h"

namespace tv::amf0 {

enum Marker : uint8_t {
    kNumber = 0x00,
    kBoolean = 0x01,
    kString = 0x02,
    kObject = 0x03,
    kNull = 0x05,
    kUndefined = 0x06,
    kReference = 0x07,
    kEcmaArray = 0x08,
    kObjectEnd = 0x09,
    kStrictArray = 0x0A,
    kDate = 0x0B,
    kLongString = 0x0C,
};

struct Property;
struct Value;

struct Null {};
struct Undefined {};
struct Reference { uint16_t index = 0; };
struct Date { double millis = 0; int16_t timezone = 0; };
struct LongString { std::string text; };
// Properties in the order they were written or added (never sorted).
struct Object { std::vector<Property> props; };
// `declared_count` is the count written on the wire; the entries are what actually followed.
struct EcmaArray { uint32_t declared_count = 0; std::vector<Property> props; };
struct StrictArray { std::vector<Value> items; };

struct Value {
    std::variant<Null, Undefined, double, bool, std::string, Object, EcmaArray, StrictArray, Reference, Date,
                 LongString>
        v;

    // Defined below, once Property is complete (clang needs it for the members' destructors).
    Value();
    template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Value>>>
    Value(T&& x);
    Value(const char* s);
    Value(int n);
    Value(int64_t n);

    template <class T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <class T>
    const T& as() const { return std::get<T>(v); }
    template <class T>
    T& as() { return std::get<T>(v); }
};

struct Property {
    std::string key;
    Value value;
};

inline Value::Value() : v(Null{}) {}
template <class T, class>
Value::Value(T&& x) : v(std::forward<T>(x)) {}
inline Value::Value(const char* s) : v(std::string(s)) {}
inline Value::Value(int n) : v(static_cast<double>(n)) {}
inline Value::Value(int64_t n) : v(static_cast<double>(n)) {}

class EncodeError : public std::length_error {
public:
    using std::length_error::length_error;
};

class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Encoders append one value (marker included) to `out`. Strings longer than 65,535 UTF-8 bytes
// throw EncodeError.
void put_number(Bytes& out, double n);
void put_bool(Bytes& out, bool b);
void put_string(Bytes& out, std::string_view s);
void put_null(Bytes& out);
// A key as objects carry it: 2-byte length and the bytes, no marker.
void put_key(Bytes& out, std::string_view key);
void put_value(Bytes& out, const Value& v);
Bytes encode(const Value& v);

// Limits that keep a hostile body from driving work or memory past its own size.
struct DecodeLimits {
    size_t max_depth = 32;
    size_t max_items = 65536;  // entries of one object, array or strict array
};

// Reads values one after another from a byte span. Never allocates more than the bytes present
// justify.
class Decoder {
public:
    explicit Decoder(std::span<const uint8_t> bytes, DecodeLimits limits = {});

    // Throws DecodeError on malformed or truncated input.
    Value read();
    // As read() without throwing: nullopt where read() throws; error() then gives its text. The
    // position is where read() would have left it.
    std::optional<Value> try_read();
    std::string error() const;

    bool at_end() const { return pos_ >= bytes_.size(); }
    size_t position() const { return pos_; }
    size_t remaining() const { return bytes_.size() - pos_; }

private:
    enum class Fault : uint8_t {
        kNone,
        kValueTruncated,
        kNumberTruncated,
        kStringTruncated,
        kTooDeep,
        kObjectTooLong,
        kStrictArrayTooLong,
        kStrictArrayTruncated,
        kUnsupportedMarker,
    };

    // Each step returns false after noting the fault; the value is then incomplete.
    bool fail(Fault fault, size_t at, uint8_t marker = 0);
    bool read_value(size_t depth, Value& out);
    bool read_properties(size_t depth, std::vector<Property>& props);
    bool u8(uint8_t& v);
    bool u16(uint16_t& v);
    bool u32(uint32_t& v);
    bool f64(double& v);
    bool text(size_t n, std::string& s);

    std::span<const uint8_t> bytes_;
    DecodeLimits limits_;
    size_t pos_ = 0;
    Fault fault_ = Fault::kNone;
    size_t fault_at_ = 0;
    uint8_t fault_marker_ = 0;
};

// Every value of a body, in order; throws DecodeError.
std::vector<Value> decode_all(std::span<const uint8_t> body, DecodeLimits limits = {});

}  // namespace tv::amf0
