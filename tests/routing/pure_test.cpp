// Destination values, orientation, the Restream path rule, Enhanced RTMP audio forms and the
// timestamp rebasing: pure functions, driven by tables.
#include <gtest/gtest.h>

#include "routing/audio_forms.h"
#include "routing/destination.h"
#include "routing/held_media.h"
#include "routing/timeline.h"

namespace tv::routing {
namespace {

TEST(Destination, IngestUrl) {
    const std::string d = "live.example.net";
    struct Case { std::string setting, want; };
    const Case cases[] = {
        {"", "rtmp://live.example.net/app"},
        {"h.example", "rtmp://h.example/app"},
        {"rtmp://h.example", "rtmp://h.example/app"},
        {"rtmp://h.example/app", "rtmp://h.example/app"},
        {"h.example/app", "rtmp://h.example/app"},
        {" h.example", "rtmp:// h.example/app"},
        {"rtmps://h.example", "rtmp://rtmps://h.example/app"},
        {"RTMP://h.example", "rtmp://RTMP://h.example/app"},
        {"h.example/app/", "rtmp://h.example/app//app"},
    };
    for (const auto& c : cases) EXPECT_EQ(ingest_url(c.setting, d), c.want) << c.setting;
}

TEST(Destination, CustomUrlAndKeys) {
    struct Case { std::string server, want; };
    const Case cases[] = {
        {"my.server/live", "rtmp://my.server/live"},
        {"  rtmps://my.server/live  ", "rtmps://my.server/live"},
        {"rtmp://my.server", "rtmp://my.server"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(custom_rtmp_url(c.server), c.want) << c.server;

    const std::string ingest = "rtmp://h/app";
    EXPECT_EQ(forward_server_url(true, "rtmp://c/live", ingest), "rtmp://c/live");
    EXPECT_EQ(forward_server_url(false, "rtmp://c/live", ingest), ingest);
    // The custom key never goes to the streaming service's ingest.
    EXPECT_EQ(forward_server_url(true, "", ingest), "");

    EXPECT_EQ(forward_stream_key(true, "  ck  ", " tk "), "ck");
    EXPECT_EQ(forward_stream_key(false, "  ck  ", " tk "), " tk ");
    EXPECT_EQ(forward_stream_key(true, "", "tk"), "");
}

TEST(Destination, OrientationAndMessageStreamId) {
    EXPECT_EQ(orientation_from_size(1920, 1080), "horizontal");
    EXPECT_EQ(orientation_from_size(1080, 1920), "vertical");
    EXPECT_EQ(orientation_from_size(1080, 1080), "vertical");
    EXPECT_EQ(orientation_from_position(0), "horizontal");
    EXPECT_EQ(orientation_from_position(1), "vertical");
    EXPECT_EQ(orientation_from_position(2), "stream_2");
    EXPECT_EQ(rtmp_stream_id_for("horizontal", 5), 1u);
    EXPECT_EQ(rtmp_stream_id_for("vertical", 0), 2u);
    EXPECT_EQ(rtmp_stream_id_for("stream_2", 2), 3u);
}

TEST(Destination, RestreamPathRule) {
    const std::string h = "rtmp://live.restream.io";
    struct Case { std::string url, orientation; std::optional<std::string> want; };
    const std::vector<Case> cases = {
        {"rtmp://other.example/live", "horizontal", std::nullopt},
        {h + "/live", "horizontal", h + "/horizontal"},
        {h + "/live", "vertical", h + "/vertical"},
        {h + "/live/x", "horizontal", h + "/horizontal/x"},
        {h + "/live/x", "vertical", h + "/vertical/x"},
        {h + "/live/a/live/b", "horizontal", h + "/horizontal/a/horizontal/b"},
        {h + "/vertical", "horizontal", h + "/horizontal"},
        {h + "/vertical/x", "horizontal", h + "/horizontal/x"},
        {h + "/horizontal", "vertical", h + "/vertical"},
        {h + "/horizontal/x", "vertical", h + "/vertical/x"},
        {h + "/horizontal", "horizontal", std::nullopt},
        {h + "/vertical", "vertical", std::nullopt},
        {h + "/other", "horizontal", std::nullopt},
        {h + "/live", "stream_2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(restream_url_for(c.url, c.orientation), c.want) << c.url << " " << c.orientation;
}

Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

TEST(AudioForms, VideoSequenceHeader) {
    EXPECT_TRUE(is_video_sequence_header(B({0x17, 0x00, 0, 0, 0})));
    EXPECT_TRUE(is_video_sequence_header(B({0x1C, 0x00})));  // any codec id
    EXPECT_FALSE(is_video_sequence_header(B({0x17, 0x01})));
    EXPECT_FALSE(is_video_sequence_header(B({0x27, 0x00})));
    EXPECT_FALSE(is_video_sequence_header(B({0x97, 0x00})));
    EXPECT_FALSE(is_video_sequence_header(B({0x17})));
}

TEST(AudioForms, ClassifyAudio) {
    struct Case { Bytes body; AudioKind want; };
    const std::vector<Case> cases = {
        {{}, AudioKind::plain},
        {B({0xAF}), AudioKind::plain},
        {B({0xAF, 0x00, 0x12, 0x10}), AudioKind::aac_header},
        {B({0xAF, 0x01, 0x21}), AudioKind::plain},
        {B({0x2F, 0x00, 0x00}), AudioKind::plain},
        {B({0x95, 0x00, 0x6D, 0x70}), AudioKind::plain},  // shorter than 5
        {B({0x95, 0x00, 0x6D, 0x70, 0x34}), AudioKind::enhanced_header},
        {B({0x95, 0x01, 0x6D, 0x70, 0x34, 0x61}), AudioKind::enhanced_data},
        {B({0x85, 0x01, 0x6D, 0x70, 0x34}), AudioKind::enhanced_data},  // format 8: bit 7 only
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(classify_audio(cases[i].body), cases[i].want) << i;
    EXPECT_EQ(track_id_text(B({0x95, 0x01, 0x6D, 0x70, 0x34, 0x61})), "unknown");
    EXPECT_EQ(track_id_text(B({0x95, 0x01, 0x6D, 0x70, 0x34, 0x61, 0x01})), "1");
}

TEST(AudioForms, EnhancedToAacAndBack) {
    const Bytes header = B({0x95, 0x00, 0x6D, 0x70, 0x34, 0x61, 0x00, 0x12, 0x10});
    EXPECT_EQ(enhanced_to_aac(header, 0x00), B({0xAF, 0x00, 0x12, 0x10}));
    const Bytes data = B({0x95, 0x01, 0x6D, 0x70, 0x34, 0x61, 0x00, 0x21, 0x22, 0x23});
    EXPECT_EQ(enhanced_to_aac(data, 0x01), B({0xAF, 0x01, 0x21, 0x22, 0x23}));

    EXPECT_EQ(create_vod_audio_packet(B({0xAF, 0x01, 1, 2, 3})),
              B({0x95, 0x01, 0x6D, 0x70, 0x34, 0x61, 0x02, 1, 2, 3}));
    EXPECT_EQ(create_vod_audio_packet(B({0xAF, 0x02, 1})), std::nullopt);
    EXPECT_EQ(create_vod_audio_packet(B({0xAF, 0x00})), std::nullopt);
    EXPECT_EQ(create_vod_audio_packet(B({0xAF})), std::nullopt);
}

struct Timeline : ::testing::Test {
    OrderedMap<std::string, std::optional<int64_t>> offset;
    OrderedMap<std::string, int64_t> last;
    OrderedMap<std::string, std::optional<double>> started;
    TimelineTables t{offset, last, started};
    int64_t video(std::optional<int64_t> pts, double now = 0) { return rebase_timestamp(t, "s", true, pts, now).ts; }
    int64_t audio(std::optional<int64_t> pts, double now = 0) { return rebase_timestamp(t, "s", false, pts, now).ts; }
};

TEST_F(Timeline, SharedAnchorPerTypeClamp) {
    // Step-by-step table: (type, pts) -> timestamp on the session's timeline.
    struct Step { bool video; int64_t pts; int64_t want; };
    const Step steps[] = {
        {true, 5000, 0},     // anchors both types
        {false, 4980, 0},    // before the anchor: clamped to 0, never negative
        {true, 5033, 33},
        {false, 5003, 3},    // audio keeps its distance to video (shared anchor)
        {true, 5033, 33},    // equal timestamps pass unchanged
        {true, 4933, 34},    // backwards: last + 1, anchor moved for both types
        {true, 4966, 67},
        {false, 4990, 91},   // audio follows the moved anchor: 4990 - (4933 - 34)
        {false, 4900, 92},   // audio backwards: its own clamp
    };
    for (const auto& s : steps) {
        EXPECT_EQ(rebase_timestamp(t, "s", s.video, s.pts, 0).ts, s.want) << (s.video ? "video " : "audio ") << s.pts;
    }
    EXPECT_EQ(*last.get("s:video"), 67);
}

TEST_F(Timeline, ReportsAnchorAndRegression) {
    auto a = rebase_timestamp(t, "s", true, 1000, 0);
    EXPECT_TRUE(a.anchored);
    rebase_timestamp(t, "s", true, 2000, 0);
    auto r = rebase_timestamp(t, "s", true, 1900, 0);
    EXPECT_FALSE(r.anchored);
    ASSERT_TRUE(r.regressed_from);
    EXPECT_EQ(*r.regressed_from, 900);
    EXPECT_EQ(r.last, 1000);
    EXPECT_EQ(r.ts, 1001);
    EXPECT_EQ(video(1933), 1034);
}

TEST_F(Timeline, ClockOriginWithoutPts) {
    EXPECT_EQ(video(std::nullopt, 100.0), 0);
    EXPECT_EQ(audio(std::nullopt, 100.25), 250);
    EXPECT_EQ(video(std::nullopt, 100.5), 500);
}

TEST_F(Timeline, RestartAndForget) {
    video(5000);
    video(9000);
    restart_timeline(t, "s", 10.0);
    EXPECT_EQ(video(120000), 0);  // fresh anchor, no regression
    EXPECT_EQ(audio(120010), 10);
    forget_timeline(t, "s");
    EXPECT_TRUE(offset.empty());
    EXPECT_TRUE(last.empty());
    EXPECT_TRUE(started.empty());
}

TEST_F(Timeline, DataTimestampNeverBehindVideo) {
    EXPECT_EQ(data_timestamp(t, "s", 7000), 0);  // nothing anchored yet
    video(5000);
    video(5100);
    EXPECT_EQ(data_timestamp(t, "s", 5300), 300);  // its own place
    EXPECT_EQ(data_timestamp(t, "s", 0), 100);     // an encoder's 0: where the video stands
    EXPECT_EQ(video(5133), 133);                   // and the video clamp is untouched
}

HeldFrame held_at(double arrival, size_t bytes) {
    auto p = std::make_shared<Packet>();
    p->timestamp = arrival;
    p->data = std::make_shared<const Bytes>(bytes, uint8_t{0});
    HeldFrame f{p, FrameKind::video};
    f.held_at = arrival;
    return f;
}

TEST(HeldMedia, KeepsOrderWithinItsBoundsAndCountsWhatItDrops) {
    // Span bound: the oldest has waited 10 s; it goes first.
    HeldMedia span(10.0, 1000);
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(span.push(held_at(i, 1)), 0u);
    EXPECT_EQ(span.push(held_at(10.5, 1)), 1u);  // 0.0 .. 10.5 is over 10 s
    EXPECT_EQ(span.dropped(), 1u);
    HeldFrame f;
    ASSERT_TRUE(span.pop(f));
    EXPECT_EQ(f.packet->timestamp, 1.0);
    span.push_front(f);  // a frame that failed to send goes first again
    ASSERT_TRUE(span.pop(f));
    EXPECT_EQ(f.packet->timestamp, 1.0);
    EXPECT_EQ(span.size(), 10u);

    // Byte bound; a single frame over it is kept (the newest always stays).
    HeldMedia bytes(100.0, 100);
    EXPECT_EQ(bytes.push(held_at(0, 60)), 0u);
    EXPECT_EQ(bytes.push(held_at(1, 40)), 0u);
    EXPECT_EQ(bytes.push(held_at(2, 10)), 1u);
    EXPECT_EQ(bytes.bytes(), 50u);
    EXPECT_EQ(bytes.push(held_at(3, 500)), 2u);
    EXPECT_EQ(bytes.size(), 1u);
    EXPECT_EQ(bytes.dropped(), 3u);
    while (bytes.pop(f)) {
    }
    EXPECT_EQ(bytes.bytes(), 0u);
}

}  // namespace
}  // namespace tv::routing
