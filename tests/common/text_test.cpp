#include <gtest/gtest.h>

#include "common/text.h"

namespace tv {
namespace {

TEST(MaskKey, ShowsOnlyTheLastFourCharacters) {
    EXPECT_EQ(mask_key(""), "****");
    EXPECT_EQ(mask_key("abcd"), "****");
    EXPECT_EQ(mask_key("abcde"), "***bcde");
    EXPECT_EQ(mask_key("live_123456789_secret"), "***cret");
    EXPECT_EQ(mask_key("x\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), "***\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
}

TEST(RedactUrl, KeepsSchemeHostPortAndApplicationOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"rtmp://live.example.com/app", "rtmp://live.example.com/app"},
        {"rtmp://host:1936/app/secretkey", "rtmp://host:1936/app/..."},
        {"rtmp://user:pw@host/live?key=abc", "rtmp://host/live"},
        {"rtmp://host", "rtmp://host"},
        {"host/app/k#frag", "host/app/..."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out) << in;
}

TEST(LogSafe, EscapesControlAndNonAsciiAndCuts) {
    EXPECT_EQ(log_safe("a\nb\x01\xff"), "a\\nb\\x01\\xff");
    EXPECT_EQ(log_safe(std::string(300, 'x')).size(), 203u);
}

TEST(Utf8, StrictRejectsAndLenientDrops) {
    EXPECT_TRUE(utf8_strict("caf\xc3\xa9").has_value());
    EXPECT_FALSE(utf8_strict("bad\xc3").has_value());
    EXPECT_FALSE(utf8_strict("\xed\xa0\x80").has_value());  // surrogate
    EXPECT_EQ(utf8_lenient("a\xffz\xc3\xa9"), "az\xc3\xa9");
}

TEST(Trim, RemovesSurroundingWhitespace) {
    EXPECT_EQ(trim("  a b \t\n"), "a b");
    EXPECT_EQ(trim("   "), "");
}

}  // namespace
}  // namespace tv
