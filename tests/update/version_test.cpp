#include <gtest/gtest.h>

#include "update/version.h"

namespace tv::update {
namespace {

TEST(ParseVersion, AcceptedTexts) {
    const std::pair<const char*, VersionTriple> cases[] = {
        {"3", {3, 0, 0}},          {"3.4", {3, 4, 0}},         {"3.4.0.9", {3, 4, 0}},
        {" 3.4.0 ", {3, 4, 0}},    {"03.004.0", {3, 4, 0}},    {"+3.4.0", {3, 4, 0}},
        {"-1.0.0", {-1, 0, 0}},    {"3.4.0.abc", {3, 4, 0}},   {"3. 4 .0", {3, 4, 0}},
        {"3.10.0", {3, 10, 0}},
    };
    for (const auto& [text, triple] : cases) EXPECT_EQ(parse_version(text), triple) << text;
}

TEST(ParseVersion, RejectedTexts) {
    for (const char* text : {"", "   ", "3..4", "v3.4.0", "3.4.0-beta", "3.4.x", "3.+", "1e3", "0x10",
                             "99999999999999999999.0.0", "3.4.", ".3"}) {
        EXPECT_THROW(parse_version(text), VersionParseError) << text;
    }
}

TEST(ParseVersion, NewerIsStrictlyGreaterNumerically) {
    struct Case {
        const char* remote;
        bool newer;
    };
    const Case cases[] = {{"3.5", false},   {"3.5.0", false}, {"3.5.1", true}, {"3.10.0", true},
                          {"3.4.9", false}, {"4", true},      {"3.5.0.9", false}, {"2.99.99", false}};
    const auto current = parse_version("3.5.0");
    for (const auto& c : cases) EXPECT_EQ(is_newer(parse_version(c.remote), current), c.newer) << c.remote;
}

TEST(PlainDottedVersion, OnlyDigitGroupsMayNameAFile) {
    for (const char* ok : {"3", "3.5.1", "10.20.30.40"}) EXPECT_TRUE(is_plain_dotted_version(ok)) << ok;
    for (const char* bad : {"", "3.", ".3", "3..5", "../3.5.1", "3/5", "3.5.1 ", " 3.5.1", "+3.5.1", "3.5.1-rc1",
                            "1.2.3.4.5", "3.5.1\n"}) {
        EXPECT_FALSE(is_plain_dotted_version(bad)) << bad;
    }
}

}  // namespace
}  // namespace tv::update
