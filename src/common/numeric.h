// Checked conversions between doubles and integers.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tv {

// Truncates toward zero like Python's int(x); nullopt for NaN, infinities and values outside int64.
std::optional<int64_t> checked_trunc(double v);

// As checked_trunc, but throws std::domain_error naming `what` when the value cannot be converted.
int64_t trunc_or_throw(double v, const char* what);

}  // namespace tv
