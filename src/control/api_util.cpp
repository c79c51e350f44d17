/*
 * Turns request bodies into JSON values, builds the error replies that API handlers share, and
 * reproduces some of Python's text and type conventions. parse_body is the way in: body_refusal
 * checks the raw text first, and only a body that passes reaches the JSON reader. Errors travel as
 * a text with a fault kind, which lets each route choose its own status. The functions keep no
 * state between calls, so the order that matters is the one inside parse_body and body_refusal.
 */
#include "control/api_util.h"

#include <charconv>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/json_read.h"
#include "common/text.h"

namespace tv::control {

namespace {

// Code points for which Python's str.isspace() is true.
bool unicode_space(char32_t c) {
    // The range from 0x1C to 0x20 takes in four control characters that C's isspace does not count
    // in its default locale.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the code point starting at `i` (valid UTF-8 assumed, as JSON texts are); sets `len`.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and pass
    // for ASCII.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        len = 1;
        return c;
    }
    // The lead byte gives the length. For C2 A0, n is 2, the lead leaves 2, and (2 << 6) | 0x20
    // makes 0xA0, the no-break space.
    int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is read as a single byte, so the loop below stays
    // within bounds.
    if (i + n > s.size()) n = 1;
    char32_t cp = n == 4 ? (c & 0x07) : n == 3 ? (c & 0x0F) : n == 2 ? (c & 0x1F) : c;
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = static_cast<size_t>(n);
    return cp;
}

// Whether a number token is too large for a double (the reader would fail on it with an error of
// its own). A tiny one becomes 0, as the reader makes it.
bool number_overflows(std::string_view token) {
    double value = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    (void)ptr;
    // Pieces that are not numbers, such as a comma or true, fail with a different code and do not
    // count as overflow.
    if (ec != std::errc::result_out_of_range) return false;
    const size_t e = token.find_first_of("eE");
    // from_chars reports the same error for too large and too small, so the exponent's sign tells
    // them apart: 1e400 overflows, 1e-400 does not.
    return e == std::string_view::npos || e + 1 >= token.size() || token[e + 1] != '-';
}

// What one pass over the pieces outside the strings of a JSON text finds.
struct Shape {
    bool too_deep = false;
    bool number_overflow = false;
};

// Nesting and numbers in one pass: every request body goes through here.
Shape measure(std::string_view text, size_t max_depth) {
    Shape shape;
    size_t depth = 0;
    // Brackets and digits inside strings are left out, so a text full of "[[[" adds no depth.
    JsonOutsideStrings pieces(text);
    for (std::string_view p = pieces.next(); !p.empty(); p = pieces.next()) {
        const size_t before = depth;
        depth = json_depth_after(p, depth);
        if (depth > max_depth) shape.too_deep = true;
        // A piece that changed the depth is a bracket, not a number. Once one overflow is found,
        // no further piece is converted.
        if (depth == before && !shape.number_overflow && number_overflows(p)) shape.number_overflow = true;
        if (shape.too_deep && shape.number_overflow) break;
    }
    return shape;
}

}  // namespace

// Returns the reason to refuse a body, or nothing if it may be parsed. The order decides which
// message wins: a body that is both too deep and invalid UTF-8 is reported as too deep.
std::optional<std::string> body_refusal(std::string_view body) {
    if (body.find('\0') != std::string_view::npos) return "Invalid JSON: the body holds a NUL byte";
    const Shape shape = measure(body, MAX_BODY_DEPTH);
    if (shape.too_deep) return "Invalid JSON: nested deeper than " + std::to_string(MAX_BODY_DEPTH) + " levels";
    if (!utf8_valid(body)) return "Invalid JSON: the body is not valid UTF-8";
    if (shape.number_overflow) return "Invalid JSON: a number is too large";
    return std::nullopt;
}

// The limit is in bytes, not characters, so "é" counts as two in UTF-8. A text of exactly
// MAX_SETTING_TEXT bytes passes, as does any value that is not a text.
std::optional<std::string> text_refusal(std::string_view name, const ordered_json& value) {
    if (!value.is_string() || value.get_ref<const std::string&>().size() <= MAX_SETTING_TEXT) return std::nullopt;
    return std::string(name) + " must be at most " + std::to_string(MAX_SETTING_TEXT) + " bytes long";
}

// Callers must look at error before they use value.
ParsedBody parse_body(const std::string& body) {
    ParsedBody parsed;
    if (auto refused = body_refusal(body)) {
        parsed.error = std::move(refused);
        parsed.fault = ParsedBody::Fault::refused;
        return parsed;
    }
    JsonRead read = read_json(body);
    parsed.value = std::move(read.value);
    if (read.error) {
        parsed.error = std::move(read.error);
        // Other reader errors leave fault at its initial value, which the delay route answers as a
        // plain syntax error.
        if (read.number_overflow) parsed.fault = ParsedBody::Fault::range;
    }
    return parsed;
}

// Signed and unsigned integers share one name, since Python has a single int.
const char* py_type_name(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::object: return "dict";
        case ordered_json::value_t::array: return "list";
        case ordered_json::value_t::string: return "str";
        case ordered_json::value_t::boolean: return "bool";
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned: return "int";
        case ordered_json::value_t::number_float: return "float";
        case ordered_json::value_t::null: return "NoneType";
        default: return "object";
    }
}

std::string py_repr_text(std::string_view text) { return "'" + log_safe(text) + "'"; }

// A text is returned bare at the top level but quoted inside a container: "a" gives a, while ["a",
// 1, null] gives ['a', 1, None]. Containers recurse once per nesting level, so the depth limit in
// body_refusal also bounds this for parsed bodies.
std::string py_str(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::string: return value.get<std::string>();
        case ordered_json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case ordered_json::value_t::null: return "None";
        case ordered_json::value_t::number_float: return py_float_repr(value.get<double>());
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned: return value.dump();
        case ordered_json::value_t::array: {
            std::string out = "[";
            for (size_t i = 0; i < value.size(); ++i) {
                if (i) out += ", ";
                out += value[i].is_string() ? "'" + value[i].get<std::string>() + "'" : py_str(value[i]);
            }
            return out + "]";
        }
        // In practice the object case: {"a": true} gives {'a': True}, with keys in the order they
        // were inserted.
        default: {
            std::string out = "{";
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += "'" + it.key() + "': " + (it->is_string() ? "'" + it->get<std::string>() + "'" : py_str(*it));
            }
            return out + "}";
        }
    }
}

// Trims whole code points from both ends, never part of one. A text of nothing but white space
// moves begin to the end, the second loop does not run, and the result is empty.
std::string py_strip(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t len = 1;
        if (!unicode_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes to the lead byte. With "a" followed by C2 A0, start
        // goes from 2 to 1, the no-break space is decoded there, and end becomes 1.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        size_t len = 1;
        if (!unicode_space(decode_at(text, start, len))) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

// Works like Python's dict.get: the fallback stands in only for a missing key, so a key holding
// null yields null. The result is a copy.
ordered_json body_get(const ordered_json& body, const char* key, const ordered_json& fallback) {
    if (!body.is_object()) throw std::runtime_error(std::string("'") + py_type_name(body) + "' object has no attribute 'get'");
    auto it = body.find(key);
    return it == body.end() ? fallback : *it;
}

ApiReply failure(int status, std::string_view text) {
    // Built in place: an initializer list copies every element once more, and a growing object
    // moves its fields at each step. Every refused request comes here.
    ordered_json::object_t fields;
    fields.reserve(2);
    fields.emplace("success", false);
    // The text may come from an exception and hold arbitrary bytes, while the JSON library's dump
    // throws by default on invalid UTF-8.
    fields.emplace("error", utf8_lenient(text));
    return {status, ordered_json(std::move(fields))};
}

ApiReply save_failed() { return failure(500, "Failed to save settings"); }

}  // namespace tv::control
