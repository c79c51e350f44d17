// JSON text laid out exactly as Python's json.dumps writes it.
#pragma once

#include <string>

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

}  // namespace tv
