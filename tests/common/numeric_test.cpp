#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/numeric.h"

namespace tv {
namespace {

TEST(CheckedTrunc, TruncatesTowardZeroAndRefusesWhatCannotFit) {
    EXPECT_EQ(checked_trunc(2.9), 2);
    EXPECT_EQ(checked_trunc(-2.9), -2);
    EXPECT_EQ(checked_trunc(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
    EXPECT_FALSE(checked_trunc(9223372036854775808.0));
    EXPECT_FALSE(checked_trunc(std::nan("")));
    EXPECT_FALSE(checked_trunc(INFINITY));
    EXPECT_THROW(trunc_or_throw(-INFINITY, "delay"), std::domain_error);
}

}  // namespace
}  // namespace tv
