// JSON text laid out exactly as Python's json.dumps writes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tv {

using ordered_json = nlohmann::ordered_json;

// json.dumps(value): separators ", " and ": ", ASCII only.
std::string py_dumps(const ordered_json& value);

// json.dumps(value, indent=2): the settings file layout, no trailing newline.
std::string py_dumps_indent2(const ordered_json& value);

// Python's repr() of a float ("180.0", "1e+16", "NaN").
std::string py_float_repr(double v);

// Python truth value of a JSON value: false for false, null, 0, 0.0, "", [] and {}.
bool py_truth(const ordered_json& value);

// The pieces of a JSON text that lie outside its strings, in order: each bracket or brace alone,
// and each run that starts with '-' or a digit (then digits, signs, dots and exponent marks) as
// one number. Strings, escapes included, and all else are stepped over, so untrusted text can be
// measured before it is parsed.
class JsonOutsideStrings {
public:
    explicit JsonOutsideStrings(std::string_view text) : text_(text) {}
    // The next piece; empty at the end.
    std::string_view next();

private:
    std::string_view text_;
    size_t pos_ = 0;
};

// The nesting depth after one piece of JsonOutsideStrings, from `depth` before it: one scan
// of a text can follow its depth while it looks at other pieces too.
inline size_t json_depth_after(std::string_view piece, size_t depth) {
    if (piece[0] == '[' || piece[0] == '{') return depth + 1;
    if ((piece[0] == ']' || piece[0] == '}') && depth > 0) return depth - 1;
    return depth;
}

// Whether a JSON text nests arrays and objects at most `max_depth` deep, counted on the raw
// bytes (brackets inside strings do not count). Copies, dumps and comparisons of a parsed
// value recurse once per level, so untrusted text is measured before it is parsed.
bool json_depth_within(std::string_view text, size_t max_depth);

}  // namespace tv
