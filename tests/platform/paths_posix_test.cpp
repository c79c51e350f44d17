/*
 * Checks that on Linux path_part_allowed accepts colons, backslashes, trailing dots or blanks and
 * device names alike.
 */
#include <gtest/gtest.h>

#include "platform/file_paths.h"

namespace tv::platform {
namespace {

TEST(PathParts, LinuxNamesEveryPartAsItStands) {
    for (const char* part : {"index.html", "a:b", "a\\b", "name.", "name ", "nul", "CON.txt"})
        EXPECT_TRUE(path_part_allowed(part)) << part;
}

}  // namespace
}  // namespace tv::platform
