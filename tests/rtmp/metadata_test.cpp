#include "rtmp/metadata.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/log.h"
#include "rtmp/amf0.h"
#include "rtmp/test_bytes.h"

using namespace tv;
using namespace tv::rtmp;
using tv::test::concat;
using tv::test::hex;

namespace {

Bytes meta(std::vector<amf0::Property> props, bool lead = true, bool end = true) {
    Bytes b;
    if (lead) {
        amf0::put_string(b, "@setDataFrame");
        amf0::put_string(b, "onMetaData");
    }
    b.push_back(amf0::kEcmaArray);
    const uint32_t n = static_cast<uint32_t>(props.size());
    b.push_back(static_cast<uint8_t>(n >> 24));
    b.push_back(static_cast<uint8_t>(n >> 16));
    b.push_back(static_cast<uint8_t>(n >> 8));
    b.push_back(static_cast<uint8_t>(n));
    for (const auto& p : props) {
        amf0::put_key(b, p.key);
        amf0::put_value(b, p.value);
    }
    if (end) b.insert(b.end(), {0, 0, 9});
    return b;
}

class MetadataTest : public ::testing::Test {
protected:
    void SetUp() override { tv::log::set_level(spdlog::level::debug); }
    void TearDown() override { tv::log::set_level(spdlog::level::info); }

    void run(const Bytes& body) {
        capture.clear();
        parse_metadata(body, size, *tv::log::get("rtmp_server"));
    }

    tv::log::Capture capture;
    VideoSize size;
};

}  // namespace

TEST_F(MetadataTest, WidthHeightInArrayAndObjectForms) {
    // ECMA array form (what encoders send) and an object-valued entry skipped on the way.
    run(meta({{"duration", 0.0}, {"width", 1920}, {"info", amf0::Object{{{"x", 1}}}}, {"height", 1080}}));
    EXPECT_EQ(size.width, 1920);
    EXPECT_EQ(size.height, 1080);
    EXPECT_TRUE(capture.contains("\u2713 Video width detected: 1920"));
    EXPECT_TRUE(capture.contains("\u2713\u2713 Stream identified as horizontal (1920x1080)"));
    EXPECT_TRUE(capture.contains("Metadata key 'duration': 0.0"));

    // Object-form body: the parser walks only an ECMA array, so it warns and keeps the values.
    Bytes object_form;
    amf0::put_string(object_form, "onMetaData");
    amf0::put_value(object_form, amf0::Value(amf0::Object{{{"width", 640}, {"height", 360}}}));
    VideoSize before = size;
    run(object_form);
    EXPECT_TRUE(capture.contains("Expected ECMA array marker (0x08) at offset 13, got 3"));
    EXPECT_EQ(size.width, before.width);
}

TEST_F(MetadataTest, OrientationAndValues) {
    struct Case {
        const char* label;
        double width, height;
        const char* line;
        int64_t stored_width;
    };
    const Case cases[] = {
        {"vertical", 1080, 1920, "Stream identified as vertical (1080x1920)", 1080},
        {"square is vertical", 1080, 1080, "Stream identified as vertical (1080x1080)", 1080},
        {"fraction truncates", 640.7, 360, "Stream identified as horizontal (640x360)", 640},
        {"negative truncates toward zero", -5.5, 360, "Stream identified as vertical (-5x360)", -5},
        {"zero width counts as missing",
         0, 720, "\u2717 Could not extract video resolution from metadata (width=0, height=720)", 0},
    };
    for (const auto& c : cases) {
        size = {};
        run(meta({{"width", c.width}, {"height", c.height}}));
        EXPECT_TRUE(capture.contains(c.line)) << c.label;
        EXPECT_EQ(size.width, c.stored_width) << c.label;
    }
}

TEST_F(MetadataTest, EdgeBodies) {
    run(Bytes{});
    EXPECT_TRUE(capture.contains("Starting metadata parsing, total length: 0 bytes"));
    EXPECT_TRUE(capture.contains("Expected ECMA array marker (0x08) at offset 0, got EOF"));

    Bytes only_on_metadata;
    amf0::put_string(only_on_metadata, "onMetaData");
    Bytes rest = meta({{"width", 1}}, false);
    only_on_metadata.insert(only_on_metadata.end(), rest.begin(), rest.end());
    run(only_on_metadata);
    EXPECT_TRUE(capture.contains("Skipped @setDataFrame string, offset now: 13"));

    Bytes three;
    for (int i = 0; i < 3; ++i) amf0::put_string(three, "s");
    run(concat({three, meta({}, false)}));
    EXPECT_TRUE(capture.contains("Expected ECMA array marker (0x08) at offset 8, got 2"));

    // Values from an earlier message count; keys are exact.
    size = {};
    run(meta({{"width", 1280}, {"height", 720}}));
    run(meta({{"Width", 10}, {"videoheight", 10}, {"width", "99"}, {"audiodatarate", 128}, {"STEREO", true}}));
    EXPECT_EQ(size.width, 1280);
    EXPECT_EQ(size.height, 720);
    EXPECT_TRUE(capture.contains("Stream identified as horizontal (1280x720)"));
    EXPECT_TRUE(capture.contains("Audio-related metadata key: 'audiodatarate'"));
    EXPECT_FALSE(capture.contains("Audio-related metadata key: 'STEREO'"));

    // No end sequence: walked to the end, still reported.
    size = {};
    run(meta({{"width", 4}, {"height", 3}}, true, false));
    EXPECT_TRUE(capture.contains("Stream identified as horizontal (4x3)"));

    // A truncated string value ends the walk; the report follows.
    run(concat({meta({{"width", 4}}, false, false), hex("0001 73 02 0010 61")}));
    EXPECT_TRUE(capture.contains("String value for 's' truncated"));
    EXPECT_TRUE(capture.contains("Stream identified as"));

    // Unknown marker: warned, one byte skipped.
    run(concat({meta({}, false, false), hex("0001 6b 06"), hex("0005"), to_bytes("width"), hex("00 4059000000000000")}));
    EXPECT_TRUE(capture.contains("Unknown value type 6 (0x06) for key 'k'"));
    EXPECT_EQ(size.width, 100);
}

TEST_F(MetadataTest, FailuresKeepWhatWasRead) {
    size = {};
    run(meta({{"height", 720}, {"width", std::numeric_limits<double>::quiet_NaN()}}));
    EXPECT_TRUE(capture.contains("Error parsing metadata:"));
    EXPECT_EQ(size.height, 720);
    EXPECT_FALSE(size.width.has_value());
    EXPECT_FALSE(capture.contains("Stream identified"));

    // A number cut short.
    run(concat({meta({}, false, false), hex("0001 6e 00 3ff0")}));
    EXPECT_TRUE(capture.contains("Error parsing metadata:"));
}

TEST_F(MetadataTest, HugeStrictArrayCountEndsQuickly) {
    // 0xFFFFFFFF passes over an element that is not skipped: the walk stops at the first idle pass.
    Bytes body = concat({meta({}, false, false), hex("0001 61 0a ffffffff 05"), hex("0005"), to_bytes("width"),
                         hex("00 4059000000000000")});
    run(body);
    EXPECT_TRUE(capture.contains("Metadata key 'a': [array - skipping]"));
}

TEST_F(MetadataTest, PeerTextIsEscapedInLogs) {
    run(meta({{"line\nbreak" + std::string(300, 'x'), 1}}));
    for (const auto& line : capture.matching("Found metadata key")) {
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_LT(line.size(), 400u);
    }
}
