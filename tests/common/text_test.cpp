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
    // Invalid bytes before, between and after runs of ASCII, which are taken whole.
    const struct {
        std::string text;
        bool valid;
        std::string lenient;
    } cases[] = {
        {"", true, ""},
        {"plain ascii text", true, "plain ascii text"},
        {"caf\xc3\xa9", true, "caf\xc3\xa9"},
        {"\xf0\x9f\x8e\xa5 live \xe6\x97\xa5", true, "\xf0\x9f\x8e\xa5 live \xe6\x97\xa5"},
        {"bad\xc3", false, "bad"},                         // cut off at the end
        {"\xed\xa0\x80ok", false, "ok"},                   // surrogate
        {"\xc0\xafslash", false, "slash"},                  // overlong
        {"a\xffz\xc3\xa9", false, "az\xc3\xa9"},
        {"\xff", false, ""},
        {"ab\x80" "cd\xfe\xfe" "ef", false, "abcdef"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_valid(c.text), c.valid) << log_safe(c.text);
        EXPECT_EQ(utf8_strict(c.text).has_value(), c.valid) << log_safe(c.text);
        if (c.valid) {
            EXPECT_EQ(*utf8_strict(c.text), c.text);
        }
        EXPECT_EQ(utf8_lenient(c.text), c.lenient) << log_safe(c.text);
    }
}

TEST(Trim, RemovesSurroundingWhitespace) {
    EXPECT_EQ(trim("  a b \t\n"), "a b");
    EXPECT_EQ(trim("   "), "");
}

}  // namespace
}  // namespace tv
