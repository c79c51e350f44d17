#include "common/json_py.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tv {
namespace {

void write_string(std::string& out, const std::string& s) {
    // nlohmann escapes with lower-case \u sequences and surrogate pairs, as Python does;
    // invalid UTF-8 is replaced rather than thrown on.
    out += ordered_json(s).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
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
    std::string out;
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

bool json_depth_within(std::string_view text, size_t max_depth) {
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace tv
