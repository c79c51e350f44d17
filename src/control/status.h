// Pieces of the status reply that stand on their own.
#pragma once

#include <cstdint>
#include <string>

#include "common/json_py.h"

namespace tv::control {

// A counter value as an integer: integers as they are (a flag as 1 or 0); reals truncated, texts
// of a decimal integer parsed (with a debug line); anything else 0 (with a debug line).
int64_t _safe_int_conversion(const ordered_json& value, const std::string& label);

// numer / denom as a percentage rounded to one decimal, ties to even on the exact double;
// 0.0 when denom <= 0.
double pct(int64_t numer, int64_t denom);

}  // namespace tv::control
