#include "common/json_py.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tv {
namespace {

void write_u(std::string& out, uint32_t unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    const char esc[6] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF],
                         HEX[unit & 0xF]};
    out.append(esc, sizeof esc);
}

void write_code_point(std::string& out, uint32_t cp) {
    if (cp <= 0xFFFF) return write_u(out, cp);
    cp -= 0x10000;
    write_u(out, 0xD800 + (cp >> 10));
    write_u(out, 0xDC00 + (cp & 0x3FF));
}

// ASCII-only, as Python's json.dumps writes it: lower-case \u escapes, surrogate pairs above
// U+FFFF. Invalid UTF-8 becomes U+FFFD per maximal ill-formed subsequence (a byte that breaks a
// sequence starts the next one); a cut-off sequence at the end is one U+FFFD. Escaped in place:
// this runs for every key and string of every reply.
void write_string(std::string& out, const std::string& s) {
    // Bytes written as they are: printable ASCII but the quote and the backslash. A table: one
    // look-up per byte of every reply.
    static constexpr auto PLAIN = [] {
        std::array<bool, 256> plain{};
        for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
        return plain;
    }();
    out += '"';
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = b[i];
        if (c < 0x80) {
            size_t run = i;
            while (run < n && PLAIN[b[run]]) ++run;
            if (run > i) {
                out.append(s, i, run - i);
                i = run;
                continue;
            }
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default: write_u(out, c); break;
            }
            ++i;
            continue;
        }
        // Lead byte: how many continuation bytes follow, and the range the first must be in
        // (which rules out overlong forms, surrogates and values past U+10FFFF).
        size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            cp = c & 0x0F;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            cp = c & 0x07;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            write_u(out, 0xFFFD);  // a byte that cannot start a sequence
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool bad = false;
        for (size_t k = 0; k < need; ++k, ++j) {
            if (j >= n) {
                write_u(out, 0xFFFD);  // cut off by the end
                out += '"';
                return;
            }
            const unsigned char cb = b[j];
            if (cb < (k == 0 ? lo : 0x80) || cb > (k == 0 ? hi : 0xBF)) {
                bad = true;
                break;
            }
            cp = (cp << 6) | (cb & 0x3F);
        }
        if (bad) {
            write_u(out, 0xFFFD);
            i = j;  // the breaking byte is read again as the start of what follows
            continue;
        }
        write_code_point(out, cp);
        i = j;
    }
    out += '"';
}

void write(std::string& out, const ordered_json& v, int indent, int depth) {
    auto newline = [&](int d) {
        out += '\n';
        out.append(static_cast<size_t>(indent * d), ' ');
    };
    switch (v.type()) {
        case ordered_json::value_t::object: {
            if (v.empty()) { out += "{}"; return; }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += indent >= 0 ? "," : ", ";
                first = false;
                if (indent >= 0) newline(depth + 1);
                write_string(out, it.key());
                out += ": ";
                write(out, it.value(), indent, depth + 1);
            }
            if (indent >= 0) newline(depth);
            out += '}';
            return;
        }
        case ordered_json::value_t::array: {
            if (v.empty()) { out += "[]"; return; }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += indent >= 0 ? "," : ", ";
                first = false;
                if (indent >= 0) newline(depth + 1);
                write(out, item, indent, depth + 1);
            }
            if (indent >= 0) newline(depth);
            out += ']';
            return;
        }
        case ordered_json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
        case ordered_json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case ordered_json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
        case ordered_json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
        case ordered_json::value_t::number_float: out += py_float_repr(v.get<double>()); return;
        case ordered_json::value_t::null:
        case ordered_json::value_t::discarded:
        default: out += "null"; return;
    }
}

// Where the string whose first byte is at `at` ends: just past its closing quote, or the end of
// the text. memchr finds the quotes and escapes: most of a settings file or a body is strings,
// and a byte-by-byte walk costs every request and every settings write.
size_t after_string(std::string_view text, size_t at) {
    const char* const data = text.data();
    const size_t n = text.size();
    const auto find = [&](size_t from, char c) {
        const void* p = from < n ? std::memchr(data + from, c, n - from) : nullptr;
        return p ? static_cast<size_t>(static_cast<const char*>(p) - data) : n;
    };
    size_t quote = find(at, '"');
    for (;;) {
        const void* escape = at < quote ? std::memchr(data + at, '\\', quote - at) : nullptr;
        if (!escape) return quote < n ? quote + 1 : n;
        at = static_cast<size_t>(static_cast<const char*>(escape) - data) + 2;  // the escaped byte is skipped
        if (at >= n) return n;
        if (at > quote) quote = find(at, '"');
    }
}

}  // namespace

std::string py_float_repr(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    (void)ec;
    std::string s(buf, p);
    const bool neg = s[0] == '-';
    const auto epos = s.find('e');
    std::string mant = s.substr(neg ? 1 : 0, epos - (neg ? 1 : 0));
    const int exp = std::atoi(s.c_str() + epos + 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    if (exp < -4 || exp >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        return out + e;
    }
    if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    if (static_cast<int>(digits.size()) <= exp + 1)
        return out + digits + std::string(static_cast<size_t>(exp + 1) - digits.size(), '0') + ".0";
    return out + digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
}

std::string py_dumps(const ordered_json& value) {
    // Room for a usual reply at once: growing step by step costs a copy at each step.
    std::string out;
    out.reserve(256);
    write(out, value, -1, 0);
    return out;
}

std::string py_dumps_indent2(const ordered_json& value) {
    std::string out;
    write(out, value, 2, 0);
    return out;
}

bool py_truth(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::null: return false;
        case ordered_json::value_t::boolean: return v.get<bool>();
        case ordered_json::value_t::number_integer: return v.get<int64_t>() != 0;
        case ordered_json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
        case ordered_json::value_t::number_float: return v.get<double>() != 0.0;
        case ordered_json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case ordered_json::value_t::array:
        case ordered_json::value_t::object: return !v.empty();
        default: return true;
    }
}

std::string_view JsonOutsideStrings::next() {
    const auto number_char = [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    while (pos_ < text_.size()) {
        const size_t at = pos_++;
        const char c = text_[at];
        if (c == '"') {
            pos_ = after_string(text_, pos_);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            while (pos_ < text_.size() && number_char(text_[pos_])) ++pos_;
            return text_.substr(at, pos_ - at);
        } else if (c == '[' || c == ']' || c == '{' || c == '}') {
            return text_.substr(at, 1);
        }
    }
    return {};
}

bool json_depth_within(std::string_view text, size_t max_depth) {
    size_t depth = 0;
    JsonOutsideStrings pieces(text);
    for (std::string_view p = pieces.next(); !p.empty(); p = pieces.next()) {
        depth = json_depth_after(p, depth);
        if (depth > max_depth) return false;
    }
    return true;
}

}  // namespace tv
