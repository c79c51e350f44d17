// The application's version and the rule by which two version texts compare.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tv::update {

inline constexpr const char* APP_VERSION = "3.5.0";

// (major, minor, patch), compared element by element, major first.
using VersionTriple = std::array<int64_t, 3>;

// A version text that is not one (the parse error of parse_version).
class VersionParseError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Trims the text, splits it at every "." (empty parts kept), fills up to three parts with "0"
// and reads the first three as integers (digits, optional sign, optional blanks around).
// Later parts are ignored. Throws VersionParseError.
VersionTriple parse_version(std::string_view version_str);

// Whether `candidate` is strictly newer than `current`.
inline bool is_newer(const VersionTriple& candidate, const VersionTriple& current) { return candidate > current; }

// Whether the text is a plain dotted version ("3.5.1": one to four groups of decimal digits),
// safe to put into a file name. Inline: the desktop shell names its files by the same rule
// without linking the updater.
inline bool is_plain_dotted_version(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    int groups = 1;
    bool digit_before = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit_before = true;
        } else if (c == '.' && digit_before) {
            digit_before = false;
            ++groups;
        } else {
            return false;
        }
    }
    return digit_before && groups <= 4;
}

}  // namespace tv::update
