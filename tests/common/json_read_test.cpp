#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_read.h"

namespace tv {
namespace {

// Stands for a stream key: no run of four of its characters is a word of any message.
constexpr const char* KEY = "Q7zWv9pXk3";

// Every run of four characters of the key that `text` holds.
std::vector<std::string> key_pieces_in(const std::string& text) {
    std::vector<std::string> found;
    const std::string key = KEY;
    for (size_t i = 0; i + 4 <= key.size(); ++i)
        if (text.find(key.substr(i, 4)) != std::string::npos) found.push_back(key.substr(i, 4));
    return found;
}

TEST(ReadJson, EachFaultIsPlacedAndNamedWithoutQuotingTheText) {
    const std::string k = KEY;
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {R"({"custom_stream_key": ")" + k + R"(" BROKEN)",
         "invalid JSON at line 1, column 36: expected ',' or '}' after a value"},
        {R"({"custom_stream_key": ")" + k + R"(")", "invalid JSON at line 1, column 35: the text ends before the value is complete"},
        {R"({"custom_stream_key": ")" + k, "invalid JSON at line 1, column 34: a text has no closing quote"},
        {R"({"custom_stream_key": ")" + k + "\xFF\"}", "invalid JSON at line 1, column 34: not valid UTF-8"},
        {R"({"custom_stream_key": ")" + k + "\n\"}", "invalid JSON at line 1, column 34: a control character in a text is not escaped"},
        {R"({"custom_stream_key": ")" + k + R"(\q"})", "invalid JSON at line 1, column 35: an unknown escape after a backslash"},
        {R"({"custom_stream_key": ")" + k + R"(\u12"})", "invalid JSON at line 1, column 38: a \\u escape lacks its 4 hexadecimal digits"},
        {R"({"custom_stream_key": ")" + k + R"(\udc00"})", "invalid JSON at line 1, column 39: a \\u escape is half of a surrogate pair"},
        {R"({"custom_stream_key": ")" + k + R"(", "n": 1.e5})", "invalid JSON at line 1, column 44: a malformed number"},
        {R"({"custom_stream_key": ")" + k + R"(", "n": 1e999})", "invalid JSON at line 1, column 46: a number is too large"},
        {R"({")" + k + R"(" "x"})", "invalid JSON at line 1, column 17: expected ':' after a name"},
        {"{" + k + ": 1}", "invalid JSON at line 1, column 2: expected a name in double quotes"},
        {R"([")" + k + R"(" 1])", "invalid JSON at line 1, column 15: expected ',' or ']' after a value"},
        {R"({"a": 1} {"custom_stream_key": ")" + k + R"("})", "invalid JSON at line 1, column 10: unexpected text after the value"},
        {k, "invalid JSON at line 1, column 1: expected a value"},
        {" \n ", "invalid JSON at line 2, column 2: no value at all"},
        // Lines end at line feeds; columns count characters, not bytes.
        {"{\n  \"custom_stream_key\": \"" + k + "\",\n  \"label\": \"D\xC3\x89LAI\" " + k + "\n}",
         "invalid JSON at line 3, column 20: expected ',' or '}' after a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const JsonRead read = read_json(c.text);
        ASSERT_TRUE(read.error);
        EXPECT_EQ(*read.error, c.error);
        EXPECT_EQ(read.number_overflow, std::string(c.error).ends_with("too large"));
    }
    const JsonRead good = read_json(R"({"custom_stream_key": ")" + k + R"("})");
    EXPECT_FALSE(good.error);
    EXPECT_EQ(good.value["custom_stream_key"], k);
}

// Whatever the damage, no piece of the key reaches the message: every cut of a settings text and
// every byte of it replaced by each character the reader treats apart.
TEST(ReadJson, NoDamageOfATextWithAKeyQuotesAnyOfIt) {
    const std::string text = std::string("{\n  \"twitch_server\": \"\",\n  \"custom_stream_key\": \"") + KEY +
                             "\",\n  \"custom_stream_keys\": {\"0\": \"" + KEY + "\"},\n  \"n\": [1.5, true, null]\n}";
    std::vector<std::string> damaged;
    for (size_t cut = 0; cut < text.size(); ++cut) damaged.push_back(text.substr(0, cut));
    for (size_t at = 0; at < text.size(); ++at) {
        for (const char* by : {"x", "\"", "\\", "\xFF", "\x01", "}", ",", "1e999", " " }) {
            damaged.push_back(text.substr(0, at) + by + text.substr(at + 1));
        }
    }
    size_t faults = 0;
    for (const auto& d : damaged) {
        const JsonRead read = read_json(d);
        if (!read.error) continue;
        ++faults;
        EXPECT_TRUE(key_pieces_in(*read.error).empty()) << *read.error;
        EXPECT_TRUE(read.error->starts_with("invalid JSON at line ")) << *read.error;
    }
    EXPECT_GT(faults, text.size());
}

}  // namespace
}  // namespace tv
