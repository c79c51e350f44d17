// The overlay settings as the "Overlay settings saved" line writes them.
#include <gtest/gtest.h>

#include "control/overlay_settings.h"

namespace tv::control {
namespace {

TEST(OverlayLogText, EscapesOnceAndCutsLongRecords) {
    struct Case {
        const char* name;
        ordered_json record;
        size_t max_chars;
        std::string want;
    } cases[] = {
        // Non-ASCII letters and controls as JSON writes them, each backslash once.
        {"letters", ordered_json{{"label_delayed", "\xe2\x88\x92{seconds}s D\xc3\x89LAI"}}, 4000,
         R"({"label_delayed": "\u2212{seconds}s D\u00c9LAI"})"},
        {"controls and quotes", ordered_json{{"label_live", "a\nb\t\"c\"\\\x7f"}}, 4000,
         R"({"label_live": "a\nb\t\"c\"\\\u007f"})"},
        {"cut", ordered_json{{"label_live", "LIVE"}}, 10, R"({"label_li...)"},
    };
    for (const auto& c : cases) EXPECT_EQ(overlay_log_text(c.record, c.max_chars), c.want) << c.name;
    // The defaults as saved: one line, no doubled escape.
    const std::string line = overlay_log_text(overlay_defaults());
    EXPECT_NE(line.find(R"("label_building": "AJOUT D\u00c9LAI...")"), std::string::npos) << line;
    EXPECT_EQ(line.find("\\\\"), std::string::npos) << line;
}

}  // namespace
}  // namespace tv::control
