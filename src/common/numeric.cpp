#include "common/numeric.h"

#include <cmath>

namespace tv {

std::optional<int64_t> checked_trunc(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    const double t = std::trunc(v);
    // 2^63 is exactly representable; anything at or above it (or below -2^63) overflows.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(t);
}

int64_t trunc_or_throw(double v, const char* what) {
    if (auto r = checked_trunc(v)) return *r;
    throw std::domain_error(std::string("cannot convert ") + what + " to an integer");
}

}  // namespace tv
