#include <string>

#include <gtest/gtest.h>

#include "common/json_py.h"

namespace tv {
namespace {

TEST(PyFloatRepr, MatchesPythonRepr) {
    const std::pair<double, const char*> cases[] = {
        {180.0, "180.0"}, {10.0, "10.0"}, {-0.0, "-0.0"}, {0.5, "0.5"}, {-1.25, "-1.25"},
        {0.0001, "0.0001"}, {1e-05, "1e-05"}, {1e16, "1e+16"}, {1.5e17, "1.5e+17"},
        {1e15, "1000000000000000.0"}, {1234567890123456.0, "1234567890123456.0"},
        {9999999999999998.0, "9999999999999998.0"}, {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {123456789.123, "123456789.123"}, {0.75, "0.75"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(py_float_repr(value), expected) << expected;
}

TEST(PyDumps, CompactAndIndentedLayouts) {
    ordered_json j = ordered_json::object();
    j["b"] = 1;
    j["a"] = ordered_json::array({true, nullptr, 2.5});
    j["e"] = ordered_json::object();
    j["l"] = ordered_json::array();
    j["s"] = "\xc3\x89t\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ /\n";
    j["f"] = 180.0;
    EXPECT_EQ(py_dumps(j),
              "{\"b\": 1, \"a\": [true, null, 2.5], \"e\": {}, \"l\": [], "
              "\"s\": \"\\u00c9t\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\\\ /\\n\", \"f\": 180.0}");
    EXPECT_EQ(py_dumps_indent2(j),
              "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    2.5\n  ],\n  \"e\": {},\n  \"l\": [],\n"
              "  \"s\": \"\\u00c9t\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\\\ /\\n\",\n  \"f\": 180.0\n}");
}

TEST(PyDumps, StringsEscapeAsPythonWithInvalidUtf8Replaced) {
    // Each input as a one-string array: the bytes Python's json.dumps writes (ASCII only), and for
    // bytes that are not UTF-8, one U+FFFD per broken sequence; a byte that breaks a sequence
    // starts the next one.
    const std::pair<std::string, const char*> cases[] = {
        {"", "[\"\"]"},
        {"plain /text ~", "[\"plain /text ~\"]"},
        {std::string("\b\t\n\f\r\"\\\x01\x1f\x7f\0", 11), "[\"\\b\\t\\n\\f\\r\\\"\\\\\\u0001\\u001f\\u007f\\u0000\"]"},
        {"\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf", "[\"\\u0080\\u07ff\\u0800\\uffff\"]"},
        {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "[\"\\ud800\\udc00\\udbff\\udfff\"]"},
        {"a\x80" "b", "[\"a\\ufffdb\"]"},                          // lone continuation byte
        {"\xc0\x80\xc1\xbf", "[\"\\ufffd\\ufffd\\ufffd\\ufffd\"]"},  // overlong leads
        {"\xe0\x80\x80", "[\"\\ufffd\\ufffd\\ufffd\"]"},           // overlong three-byte form
        {"\xed\xa0\x80x", "[\"\\ufffd\\ufffd\\ufffdx\"]"},          // encoded surrogate
        {"\xf4\x90\x80\x80", "[\"\\ufffd\\ufffd\\ufffd\\ufffd\"]"},  // past U+10FFFF
        {"\xf5\xff", "[\"\\ufffd\\ufffd\"]"},
        {"\xe2\x82x", "[\"\\ufffdx\"]"},                        // cut short, then ASCII
        {"\xe2\x82\xe2\x82\xac", "[\"\\ufffd\\u20ac\"]"},      // cut short by a new lead
        {"ok\xf0\x9f\x98", "[\"ok\\ufffd\"]"},                   // cut off by the end
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(py_dumps(ordered_json::array({input})), expected) << expected;
        // Keys take the same path.
        ordered_json object = ordered_json::object();
        object[input] = 1;
        const std::string text(expected);
        EXPECT_EQ(py_dumps(object), "{" + text.substr(1, text.size() - 2) + ": 1}") << expected;
    }
}

TEST(PyTruth, FollowsPythonRules) {
    EXPECT_FALSE(py_truth(nullptr));
    EXPECT_FALSE(py_truth(false));
    EXPECT_FALSE(py_truth(0));
    EXPECT_FALSE(py_truth(0.0));
    EXPECT_FALSE(py_truth(""));
    EXPECT_FALSE(py_truth(ordered_json::array()));
    EXPECT_FALSE(py_truth(ordered_json::object()));
    EXPECT_TRUE(py_truth("false"));
    EXPECT_TRUE(py_truth(1));
    EXPECT_TRUE(py_truth(-0.5));
    EXPECT_TRUE(py_truth(ordered_json::array({0})));
}

TEST(JsonOutsideStrings, StepsOverStringsAndKeepsNumbersWhole) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char* pieces;  // joined by spaces
    } cases[] = {
        {R"({"a": [1, -2.5e+3], "b": {}})", "{ [ 1 -2.5e+3 ] { } }"},
        {R"(["[\"{", ])", "[ ]"},              // an escaped quote does not end the string
        {R"(["\\", [ ]])", "[ [ ] ]"},         // an escaped backslash does not escape the quote
        {R"({"1e400": "9]"} 7)", "{ } 7"},     // numbers and brackets inside strings are text
        {R"(1e5] tru1)", "1e5 ] 1"},
        {R"(["unterminated [ 1)", "["},
        {R"(["cut \)", "["},                  // a backslash at the very end
        {R"(["\\\"]", "\\", 2])", "[ 2 ]"},  // escapes on both sides of an escaped quote
        {"[1\0002]"s, "[ 1 2 ]"},             // a NUL ends a number
    };
    for (const auto& c : cases) {
        JsonOutsideStrings scan(c.text);
        std::string joined;
        for (std::string_view p = scan.next(); !p.empty(); p = scan.next())
            joined += (joined.empty() ? "" : " ") + std::string(p);
        EXPECT_EQ(joined, c.pieces) << c.text;
    }
    EXPECT_TRUE(json_depth_within(R"([[["]]]]]"]]])", 3));
    EXPECT_FALSE(json_depth_within(R"([[["\\"[]]])", 3));
}

}  // namespace
}  // namespace tv
