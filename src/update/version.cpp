#include "update/version.h"

#include <charconv>
#include <vector>

#include "common/text.h"

namespace tv::update {
namespace {

int64_t parse_part(std::string_view part, std::string_view whole) {
    std::string t = trim(part);
    std::string_view s = t;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int64_t value = 0;
    bool digits_only = !s.empty();
    for (char c : s) digits_only = digits_only && c >= '0' && c <= '9';
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (!digits_only || ec != std::errc() || ptr != s.data() + s.size()) {
        throw VersionParseError("invalid version text '" + log_safe(whole, 80) + "'");
    }
    return negative ? -value : value;
}

}  // namespace

VersionTriple parse_version(std::string_view version_str) {
    std::string text = trim(version_str);
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    for (;;) {
        size_t dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    while (parts.size() < 3) parts.push_back("0");
    return {parse_part(parts[0], version_str), parse_part(parts[1], version_str), parse_part(parts[2], version_str)};
}

}  // namespace tv::update
