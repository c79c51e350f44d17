// Destination values, orientation, the Restream path rule, Enhanced RTMP audio forms, the
// timestamp rebasing and a stream's lifecycle: pure functions, driven by tables.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "common/log.h"
#include "routing/audio_forms.h"
#include "routing/destination.h"
#include "routing/encoder_stream.h"
#include "routing/held_media.h"
#include "routing/session_feed.h"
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
    SessionTimeline t;
    int64_t video(std::optional<int64_t> pts, double now = 0) { return t.rebase(true, pts, now).ts; }
    int64_t audio(std::optional<int64_t> pts, double now = 0) { return t.rebase(false, pts, now).ts; }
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
        {true, 4933, 66},    // backwards: last + its last step (33), anchor moved for both types
        {true, 4966, 99},
        {false, 4990, 123},  // audio follows the moved anchor: 4990 - (4933 - 66)
        {false, 4900, 223},  // audio backwards: its own clamp, one step (capped at 100 ms) on
    };
    for (const auto& s : steps) {
        EXPECT_EQ(t.rebase(s.video, s.pts, 0).ts, s.want) << (s.video ? "video " : "audio ") << s.pts;
    }
    EXPECT_EQ(t.last(true), 99);
}

TEST_F(Timeline, ReportsAnchorAndRegression) {
    auto a = t.rebase(true, 1000, 0);
    EXPECT_TRUE(a.anchored);
    t.rebase(true, 2000, 0);
    auto r = t.rebase(true, 1900, 0);
    EXPECT_FALSE(r.anchored);
    ASSERT_TRUE(r.regressed_from);
    EXPECT_EQ(*r.regressed_from, 900);
    EXPECT_EQ(r.last, 1000);
    EXPECT_EQ(r.ts, 1100);  // one step (1000 ms, capped at 100) after the last
    EXPECT_EQ(video(1933), 1133);
}

TEST_F(Timeline, LeadAudioGoesJustAfterTheStartWithoutMovingTheAnchor) {
    EXPECT_EQ(video(8000), 0);  // the session's key frame opens the timeline
    EXPECT_EQ(audio(8000), 0);  // its audio header
    EXPECT_EQ(audio(7960), 1);  // audio overlapping the key frame
    EXPECT_EQ(audio(7983), 2);
    EXPECT_EQ(video(8033), 33);  // the video stays on its grid
    EXPECT_EQ(audio(8006), 6);
}

// Cuts mid-session: each segment's key frame joins on one video step after the last video and
// after every picture shown (B-frames: a key frame shown before the previous group's last
// picture would be out of order), and its lead audio after the last audio; the anchor is shared,
// so audio stays with its video.
TEST(TimelineCuts, EachSegmentJoinsOnAfterEverythingSentAndShown) {
    // 's': a segment begins at the key frame (pts, cts); 'v' and 'a': a frame (pts, cts).
    struct Step { char what; int64_t pts; int64_t cts; int64_t want; };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"the session's first key frame opens the timeline at 0",
         {{'s', 1000, 0, 0}, {'a', 990, 0, 0}, {'v', 1000, 0, 0}, {'a', 1013, 0, 13}, {'v', 1033, 0, 33}}},
        {"a cut ahead onto the live line joins on: no jump in time",
         {{'s', 1000, 0, 0}, {'v', 1000, 0, 0}, {'a', 1010, 0, 10}, {'v', 1033, 0, 33},
          {'s', 4000, 0, 66},  // after the audio's lead: 10 + 1 + 50 -> 61; after the video: 66
          {'a', 3972, 0, 38}, {'v', 4000, 0, 66}, {'v', 4033, 0, 99}, {'a', 4018, 0, 84}}},
        {"a cut back goes on forward, audio with it, the video on its frame grid",
         {{'s', 9000, 0, 0}, {'v', 9000, 0, 0}, {'a', 9030, 0, 30}, {'v', 9033, 0, 33},
          {'s', 3000, 0, 99},  // the audio's lead needs 30 + 1 + 50: two frames after 33
          {'a', 2960, 0, 59}, {'v', 3000, 0, 99}, {'a', 3023, 0, 122}, {'v', 3033, 0, 132}}},
        {"B-frames: the key frame is shown after the last group's latest picture",
         // Decode order I P B B (pts 10 40 20 30), then a cut onto a key frame with no offset.
         {{'s', 100, 10, 0}, {'v', 100, 10, 0}, {'v', 110, 30, 10}, {'v', 120, 0, 20}, {'v', 130, 0, 30},
          {'s', 500, 0, 50},  // shown up to 40: 40 + 10, not 30 + 10
          {'v', 500, 0, 50}, {'v', 510, 30, 60}, {'v', 520, 0, 70}}},
        {"B-frames: a key frame with an offset of its own goes no later than needed",
         {{'s', 100, 10, 0}, {'v', 100, 10, 0}, {'v', 110, 30, 10}, {'v', 120, 0, 20}, {'v', 130, 0, 30},
          {'s', 200, 20, 40}, {'v', 200, 20, 40}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionTimeline t;
        for (const auto& s : c.steps) {
            if (s.what == 's') {
                t.begin_segment(s.pts, s.cts);
                EXPECT_EQ(t.header_timestamp(s.pts, 0), s.want) << "segment " << s.pts;
                continue;
            }
            EXPECT_EQ(t.rebase(s.what == 'v', s.pts, 0, s.cts).ts, s.want) << s.what << " " << s.pts;
        }
    }
}

// The rules over whole cut sequences of a B-frame source (groups of 6 in decode order I P B B P B,
// 10 ms a frame, audio every 7 ms): segments sent in the order a build-up and its cuts give them
// (on, ahead, back over what went, on again). At the destination, per track, decode times go
// strictly forward, every segment's first picture is shown after every picture before it, each
// segment keeps its own spacing (offsets as the encoder set them) on the frame grid, and audio
// never goes back or repeats a time.
// An encoder rounds each frame's time to the millisecond (0 17 33 50 ... at 60 a second), and
// decoders guess the frame rate from exactly that pattern: after any cut, back or ahead, every
// video timestamp is one the encoder itself would have written, or a decoder reading at its
// guessed rate finds two frames in one slot.
TEST(TimelineCuts, CutsKeepTheEncodersOwnMillisecondPattern) {
    for (const int fps : {60, 30, 25, 24}) {
        SCOPED_TRACE(fps);
        auto at = [fps](int64_t n) { return std::llround(static_cast<double>(n) * 1000.0 / fps); };
        std::set<int64_t> grid;
        for (int64_t n = 0; n < 4000; ++n) grid.insert(at(n));
        // Segments by frame number [from, to), each beginning at a key frame.
        const std::vector<std::pair<int64_t, int64_t>> order = {
            {0, 90}, {240, 300}, {60, 200}, {500, 560}, {130, 400}, {1000, 1100}, {990, 1200}};
        SessionTimeline t;
        int64_t last = -1;
        for (const auto& [from, to] : order) {
            t.begin_segment(5000 + at(from), 0);
            for (int64_t n = from; n < to; ++n) {
                const int64_t ts = t.rebase(true, 5000 + at(n), 0, 0).ts;
                EXPECT_GT(ts, last);
                EXPECT_TRUE(grid.count(ts)) << "frame " << n << " of the segment from " << from << " at " << ts;
                last = ts;
            }
        }
    }
}

TEST(TimelineCuts, BFrameSourceSentInCutSegmentsDecodesInOrder) {
    struct Frame { bool video; int64_t pts; int64_t cts; bool key; };
    std::vector<Frame> source;
    const int64_t offsets[] = {10, 30, 0, 0, 20, 0};  // I P B B P B: shown 0 3 1 2 5 4
    for (int64_t n = 0; n < 60; ++n) {
        source.push_back({true, 1000 + n * 10, offsets[n % 6], n % 6 == 0});
    }
    for (int64_t a = 0; a * 7 < 600; ++a) source.push_back({false, 990 + a * 7, 0, false});
    std::stable_sort(source.begin(), source.end(), [](const Frame& x, const Frame& y) { return x.pts < y.pts; });
    // Segments by video frame numbers [from, to): each begins at a key frame.
    const std::vector<std::vector<std::pair<int64_t, int64_t>>> orders = {
        {{0, 20}, {36, 48}, {18, 60}},          // a raise: ahead, then back over what went
        {{0, 12}, {30, 42}, {6, 24}, {24, 60}},  // a raise and a second change during it
        {{0, 12}, {30, 36}, {6, 60}},            // a cut back soon after the cut ahead
        {{0, 60}},
    };
    for (const auto& order : orders) {
        SessionTimeline t;
        int64_t last_video = -1, last_audio = -1, shown = -1;
        for (const auto& [from, to] : order) {
            const int64_t first = 1000 + from * 10, end = 1000 + to * 10;
            bool opened = false;
            int64_t base = 0;
            for (const auto& f : source) {
                const bool in = f.video ? f.pts >= first && f.pts < end : f.pts >= first - 50 && f.pts < end;
                if (!in) continue;
                if (!opened) {
                    t.begin_segment(first, offsets[0]);
                    opened = true;
                }
                const int64_t ts = t.rebase(f.video, f.pts, 0, f.cts).ts;
                if (f.video) {
                    EXPECT_GT(ts, last_video) << "video " << f.pts;
                    if (f.key && f.pts == first) {
                        EXPECT_GT(ts + f.cts, shown) << "segment at " << first;
                        if (last_video >= 0) {
                            EXPECT_EQ((ts - last_video) % 10, 0) << "off the frame grid at " << first;
                        }
                        base = ts - f.pts;
                    }
                    EXPECT_EQ(ts - f.pts, base) << "spacing inside a segment";
                    last_video = ts;
                    shown = std::max(shown, ts + f.cts);
                } else {
                    EXPECT_GT(ts, last_audio) << "audio " << f.pts;
                    last_audio = ts;
                }
            }
        }
    }
}

TEST_F(Timeline, ClockOriginWithoutPts) {
    EXPECT_EQ(video(std::nullopt, 100.0), 0);
    EXPECT_EQ(audio(std::nullopt, 100.25), 250);
    EXPECT_EQ(video(std::nullopt, 100.5), 500);
}

TEST_F(Timeline, Restart) {
    video(5000);
    video(9000);
    audio(9010);
    t.restart(10.0);
    EXPECT_FALSE(t.anchored());
    EXPECT_FALSE(t.last(true));
    EXPECT_FALSE(t.last(false));
    EXPECT_EQ(video(120000), 0);  // fresh anchor, no regression
    EXPECT_EQ(audio(120010), 10);
    EXPECT_EQ(video(std::nullopt, 10.5), 500);  // the restart is the clock origin
}

TEST_F(Timeline, DataTimestampNeverBehindVideo) {
    EXPECT_EQ(t.data_timestamp(7000), 0);  // nothing anchored yet
    video(5000);
    video(5100);
    EXPECT_EQ(t.data_timestamp(5300), 300);  // its own place
    EXPECT_EQ(t.data_timestamp(0), 100);     // an encoder's 0: where the video stands
    EXPECT_EQ(video(5133), 133);             // and the video clamp is untouched
}

// A stream's lifecycle, step by step: each step taken or refused; a refused one changes nothing
// and says so.
TEST(StreamLifecycle, StepsTakenAndRefused) {
    using S = StreamState;
    struct Step { S to; bool taken; };
    struct Path { const char* name; std::vector<Step> steps; };
    const Path paths[] = {
        {"a session opens, breaks, is renewed, and the tail drains",
         {{S::published, true}, {S::opening, true}, {S::live, true}, {S::renewing, true}, {S::live, true},
          {S::draining, true}, {S::closing, true}, {S::gone, true}}},
        {"an opening that failed is retried on the schedule and comes back",
         {{S::published, true}, {S::opening, true}, {S::renewing, true}, {S::retrying, true}, {S::live, true}}},
        {"a slot holder without media yields and gets the slot again",
         {{S::published, true}, {S::opening, true}, {S::waiting_slot, true}, {S::published, true}}},
        {"an encoder that never published",
         {{S::opening, false}, {S::live, false}, {S::closing, true}, {S::gone, true}}},
        {"no session is live without an opening, none opens while waiting for the slot",
         {{S::waiting_slot, true}, {S::opening, false}, {S::live, false}, {S::published, true}, {S::live, false},
          {S::published, false}}},
        {"a stream that left is never renewed, reopened or published again",
         {{S::published, true}, {S::opening, true}, {S::live, true}, {S::draining, true}, {S::renewing, false},
          {S::live, false}, {S::closing, true}, {S::live, false}, {S::opening, false}, {S::gone, true},
          {S::published, false}, {S::closing, false}}},
        {"an encoder that leaves while its session opens or is renewed: the tail waits for it",
         {{S::published, true}, {S::opening, true}, {S::renewing, true}, {S::draining, true}, {S::live, false},
          {S::closing, true}, {S::gone, true}}},
        {"a live session's tail drains before the stream closes", {{S::published, true}, {S::opening, true},
                                                                   {S::live, true}, {S::closing, false}}},
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        log::Capture cap;
        EncoderStream stream("stream_1", nullptr);
        for (const auto& step : path.steps) {
            const S before = stream.state();
            cap.clear();
            EXPECT_EQ(stream.transition(step.to), step.taken) << state_name(before) << " -> " << state_name(step.to);
            EXPECT_EQ(stream.state(), step.taken ? step.to : before);
            const auto lines = cap.matching(std::string("Stream stream_1: ") + (step.taken ? "" : "refused lifecycle step ") +
                                            state_name(before) + " -> " + state_name(step.to));
            ASSERT_EQ(lines.size(), 1u) << state_name(before) << " -> " << state_name(step.to);
            const bool warning = !step.taken || step.to == S::renewing || step.to == S::retrying;
            EXPECT_NE(lines[0].find(warning ? " - WARNING - " : " - INFO - "), std::string::npos) << lines[0];
        }
    }
}

// What each state means for the media: whether the encoder counts as publishing, and whether
// held media may go to the session (the gate stays open while the tail drains).
TEST(StreamLifecycle, WhatEachStateAllows) {
    using S = StreamState;
    struct Case { std::vector<S> path; bool publishing, gate_open; };
    const Case cases[] = {
        {{}, false, false},
        {{S::waiting_slot}, true, false},
        {{S::published}, true, false},
        {{S::published, S::opening}, true, false},
        {{S::published, S::opening, S::live}, true, true},
        {{S::published, S::opening, S::renewing}, true, false},
        {{S::published, S::opening, S::renewing, S::retrying}, true, false},
        {{S::published, S::opening, S::live, S::draining}, false, true},
        {{S::published, S::closing}, false, false},
        {{S::closing, S::gone}, false, false},
    };
    for (const auto& k : cases) {
        EncoderStream stream("stream_1", nullptr);
        for (S to : k.path) ASSERT_TRUE(stream.transition(to));
        SCOPED_TRACE(state_name(stream.state()));
        EXPECT_EQ(stream.publishing(), k.publishing);
        EXPECT_EQ(stream.gate_open(), k.gate_open);
    }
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


// A stream's session feed, as a destination would see its sessions.
struct FeedScript {
    FeedScript() = default;
    explicit FeedScript(HeldMedia held) : feed(nullptr, 10.0, std::move(held)) {}

    SessionFeed feed{nullptr, 10.0};
    uint64_t skipped = 0;
    std::vector<HeldFrame> last;
    // The segments the session began, as (key frame pts, its composition offset).
    std::vector<std::pair<int64_t, int64_t>> segments;

    static HeldFrame make(FrameKind kind, Bytes body, int64_t pts) {
        auto p = std::make_shared<Packet>();
        p->data = std::make_shared<const Bytes>(std::move(body));
        p->pts = pts;
        p->metadata = kind == FrameKind::metadata;
        return {p, kind};
    }
    // Key frames carry a composition offset of 33 ms (a B-frame stream's).
    HeldFrame key(int64_t pts) { return make(FrameKind::video, {0x17, 0x01, 0x00, 0x00, 33}, pts); }
    HeldFrame inter(int64_t pts) { return make(FrameKind::video, {0x27, 0x01, static_cast<uint8_t>(pts)}, pts); }
    HeldFrame audio(int64_t pts) { return make(FrameKind::audio, {0xAF, 0x01, static_cast<uint8_t>(pts)}, pts); }
    HeldFrame vheader(uint8_t tag) { return make(FrameKind::video, {0x17, 0x00, tag}, 0); }
    HeldFrame aheader() { return make(FrameKind::audio, {0xAF, 0x00, 0x12, 0x10}, 0); }
    HeldFrame meta(uint8_t tag) { return make(FrameKind::metadata, {0x02, 0x00, tag}, 0); }

    // Sends everything held; `fail_after` frames go out, the rest stay. Returns what went, as
    // "k10" (key), "p20" (inter), "a15" (audio), "V1" (video header 1), "A" (audio header),
    // "M1" (metadata 1), with "*" for frames the loss figures do not count.
    std::string send(size_t fail_after = SIZE_MAX) {
        last = feed.next_batch(1000, SIZE_MAX, skipped);
        const size_t sent = std::min(fail_after, last.size());
        std::string out;
        for (size_t i = 0; i < sent; ++i) {
            const HeldFrame& f = last[i];
            const Bytes& b = *f.packet->data;
            std::string t;
            if (f.kind == FrameKind::metadata) t = "M" + std::to_string(b[2]);
            else if (f.kind == FrameKind::audio) t = b[1] == 0 ? "A" : "a" + std::to_string(*f.packet->pts);
            else if (b[1] == 0) t = "V" + std::to_string(b[2]);
            else t = (b[0] == 0x17 ? "k" : "p") + std::to_string(*f.packet->pts);
            out += (out.empty() ? "" : " ") + t + (f.extra ? "*" : "");
            if (!f.opening) f.packet->delivered = true;  // as the controller marks what went out
            if (f.segment) segments.push_back(*f.segment);
        }
        feed.settle(std::move(last), sent);
        return out;
    }
};

TEST(SessionFeed, EverySessionStartsAtAKeyFrameWithTheHeadersInForceForIt) {
    FeedScript s;
    // First session: metadata and headers come through the delay before the first key frame;
    // they go once, ahead of it (not counted again); audio more than 50 ms older is dropped.
    s.feed.start_session(false, 0);
    for (auto f : {s.meta(1), s.vheader(1), s.aheader(), s.inter(0), s.audio(5), s.audio(70), s.key(100),
                   s.audio(40), s.audio(120), s.inter(130)}) {
        s.feed.hold(f);
    }
    EXPECT_EQ(s.send(), "M1* V1* A* a70 k100 a120 p130");
    EXPECT_EQ(s.skipped, 3u);  // p0, a5, a40
    EXPECT_EQ(s.feed.absorbed(), 3u);

    // Renewal with every frame since the last key frame kept: they go again first (shared,
    // not counted), behind the headers in force for that key frame, not the newest ones: the
    // header change below came after it.
    for (auto f : {s.audio(150), s.vheader(2), s.key(160), s.inter(170)}) s.feed.hold(f);
    EXPECT_EQ(s.send(2), "a150 V2");  // the connection dies after two frames
    s.feed.start_session(true, 1);
    EXPECT_EQ(s.send(), "M1* V1* A* k100* a120* p130* a150* V2* k160 p170");
    EXPECT_EQ(s.skipped, 3u);
    EXPECT_EQ(s.feed.waiting(), 0u);

    // Renewal after the window outgrew its cap (10 s): the session starts at the next key
    // frame, with the headers in force there, and what came before it is counted.
    for (int64_t t = 200; t <= 10200; t += 1000) s.feed.hold(s.inter(t));
    EXPECT_FALSE(s.send().empty());
    EXPECT_FALSE(s.feed.replay_whole());
    for (auto f : {s.inter(10300), s.meta(3), s.key(10400), s.audio(10410)}) s.feed.hold(f);
    s.feed.start_session(true, 2);
    EXPECT_EQ(s.send(), "M3* V2* A* k10400 a10410");
    EXPECT_EQ(s.skipped, 4u);
}

TEST(SessionFeed, AReleasedBurstIsNotCutAndPassedFramesMoveTheHeaders) {
    SessionFeed feed(nullptr, 10.0, HeldMedia(10.0, 1 << 20));
    // 30 s of frames released in one moment (a delay decrease): they have waited no time.
    for (int64_t t = 0; t < 30000; t += 33) {
        HeldFrame f = FeedScript::make(FrameKind::video, {0x27, 0x01}, t);
        f.held_at = 100.0;
        EXPECT_EQ(feed.hold(f), 0u);
    }
    EXPECT_EQ(feed.waiting(), 910u);
    // Frames that no session takes still set what a later session starts with.
    SessionFeed idle;
    EXPECT_FALSE(idle.pass(FeedScript::make(FrameKind::video, {0x17, 0x00, 7}, 0)));
    EXPECT_TRUE(idle.pass(FeedScript::make(FrameKind::video, {0x27, 0x01}, 0)));
    ASSERT_TRUE(idle.in_force().video);
    EXPECT_EQ((*idle.in_force().video)[2], 7);
}

// Places in the delay queue's order (Packet::seq) tell the feed which frames follow on.
HeldFrame at(HeldFrame f, uint64_t seq, double held = 0.0, bool early = false) {
    f.packet->seq = seq;
    f.held_at = held;
    f.early = early;
    return f;
}

TEST(SessionFeed, HeadersPushedOutOfTheHoldStillOpenTheSession) {
    // A destination down for longer than the hold bound: the headers at the front go, and
    // what they set is in force for the session that finally opens.
    FeedScript s(HeldMedia(1.0, 1 << 20));
    s.feed.start_session(false, 0);
    uint64_t n = 0;
    s.feed.hold(at(s.meta(1), ++n, 0.0));
    s.feed.hold(at(s.vheader(1), ++n, 0.0));
    s.feed.hold(at(s.aheader(), 0, 0.0));
    for (int64_t t = 0; t < 3000; t += 100) {
        s.feed.hold(at(t % 1000 == 0 ? s.key(t) : s.inter(t), ++n, static_cast<double>(t) / 1000.0));
    }
    s.feed.start_session(false, 3.0);
    const std::string sent = s.send();
    EXPECT_EQ(sent.substr(0, 16), "M1* V1* A* k2000") << sent;
}

TEST(SessionFeed, WhatASessionSendsFollowsOnOrGoesOnAtTheNextKeyFrame) {
    struct Case {
        const char* name;
        // Frames held after the first session sent k100 p110 (places 1, 2) and broke.
        std::vector<std::pair<uint64_t, bool>> held;  // place (pts = place * 10 + 90), key
        bool renew;
        const char* sent;
        uint64_t skipped;
    };
    const Case cases[] = {
        {"renewal followed by what waits: the replay goes again", {{3, false}, {4, false}}, true,
         "k100* p110* p120 p130", 0},
        {"renewal after frames were pushed out: no stale replay, next key frame",
         {{7, false}, {8, true}, {9, false}}, true, "k170 p180", 1},
        {"a gap inside a session: on at the next key frame", {{3, false}, {5, false}, {6, true}, {7, false}},
         false, "p120 k150 p160", 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FeedScript s;
        s.feed.start_session(false, 0);
        s.feed.hold(at(s.key(100), 1));
        s.feed.hold(at(s.inter(110), 2));
        ASSERT_EQ(s.send(), "k100 p110");
        for (const auto& [place, key] : k.held) {
            const int64_t pts = static_cast<int64_t>(place) * 10 + 90;
            s.feed.hold(at(key ? s.key(pts) : s.inter(pts), place));
        }
        if (k.renew) s.feed.start_session(true, 1);
        EXPECT_EQ(s.send(), k.sent);
        EXPECT_EQ(s.skipped, k.skipped);
    }
}

// One packet, handed out early during a build-up and released again after the switch, as the
// delay hands it (the same packet both times).
struct Line {
    FeedScript& s;
    std::map<uint64_t, HeldFrame> frames;  // by place; audio by 1000 + pts
    HeldFrame& frame(uint64_t place, bool key, bool audio = false) {
        const int64_t pts = static_cast<int64_t>(place) * 10;
        const uint64_t id = audio ? 1000 + place : place;
        if (!frames.count(id)) frames[id] = audio ? s.audio(pts + 5) : key ? s.key(pts) : s.inter(pts);
        return frames[id];
    }
    void early(uint64_t place, bool key, bool audio = false) { s.feed.hold(at(frame(place, key, audio), audio ? 0 : place, 0, true)); }
    void released(uint64_t place, bool key, bool audio = false) { s.feed.hold(at(frame(place, key, audio), audio ? 0 : place)); }
};

TEST(SessionFeed, ABuildUpsCutsLandOnKeyFramesAndLoseNothing) {
    struct Case {
        const char* name;
        std::vector<std::tuple<char, uint64_t, bool>> steps;  // 'r' released, 'e' early, 'a'/'A' audio
                                                             // released / early, 'S' send and expect
        std::vector<std::string> sent;
        uint64_t gaps;  // gaps in the video (a build-up's planned cuts are none)
        std::vector<std::pair<int64_t, int64_t>> segments;
    };
    // Released up to place 3; a build-up hands out places 6.. at once (4 and 5 still wait in the
    // delay); after the switch 4.. are released, 6.. a second time.
    const Case cases[] = {
        {"the cut ahead waits for an early key frame; the cut back resends from the released key frame",
         {{'r', 1, true}, {'a', 1, false}, {'r', 2, false}, {'r', 3, false}, {'S', 0, false},
          {'e', 6, false}, {'e', 7, false}, {'A', 7, false}, {'e', 8, true}, {'e', 9, false}, {'S', 0, false},
          {'a', 3, false}, {'r', 4, false}, {'r', 5, true}, {'r', 6, false}, {'r', 7, false}, {'a', 7, false},
          {'r', 8, true}, {'r', 9, false}, {'S', 0, false}},
         {"k10 a15 p20 p30", "a75 k80 p90",
          "k10* a15* p20* p30* a35 p40 k50 p60 p70 a75 k80 p90"},
         0,
         {{10, 33}, {80, 33}, {10, 33}}},
        {"a build-up too short for a key frame: the released line goes on, no cut",
         {{'r', 1, true}, {'r', 2, false}, {'S', 0, false}, {'e', 4, false}, {'A', 4, false}, {'S', 0, false},
          {'r', 3, false}, {'r', 4, false}, {'a', 4, false}, {'r', 5, false}, {'S', 0, false}},
         {"k10 p20", "", "p30 p40 a45 p50"},
         0,
         {{10, 33}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FeedScript s;
        Line line{s, {}};
        s.feed.start_session(false, 0);
        size_t sends = 0;
        for (const auto& [what, place, key] : k.steps) {
            switch (what) {
                case 'r': line.released(place, key); break;
                case 'e': line.early(place, key); break;
                case 'a': line.released(place, false, true); break;
                case 'A': line.early(place, false, true); break;
                default:
                    ASSERT_LT(sends, k.sent.size());
                    EXPECT_EQ(s.send(), k.sent[sends++]);
            }
        }
        EXPECT_EQ(s.skipped, 0u);
        EXPECT_EQ(s.feed.gaps(), k.gaps);
        EXPECT_EQ(s.feed.waiting(), 0u);
        // Each segment's first frame tells the timeline its key frame and the key frame's own
        // composition offset.
        EXPECT_EQ(s.segments, k.segments);
    }
}

// A frame whose copy handed out early reached the destination is not lost when a gap later
// leaves its released copy out; one that never went out is.
TEST(SessionFeed, LeftOutIsLostOnlyWhenNeverDelivered) {
    FeedScript s;
    Line line{s, {}};
    s.feed.start_session(false, 0);
    line.released(1, true);
    ASSERT_EQ(s.send(), "k10");
    line.frame(3, false).packet->delivered = true;  // went out before
    for (uint64_t n : {3, 4, 5}) line.released(n, n == 5);  // place 2 pushed out
    EXPECT_EQ(s.send(), "k50");
    EXPECT_EQ(s.skipped, 1u);  // p40 only
}

TEST(SessionFeed, SkipToLiveDropsWhatWaitsAndTheReplay) {
    FeedScript s;
    s.feed.start_session(false, 0);
    s.feed.hold(at(s.vheader(1), 1));
    s.feed.hold(at(s.key(0), 2));
    ASSERT_EQ(s.send(), "V1* k0");
    s.feed.hold(at(s.inter(10), 3));
    s.feed.hold(at(s.vheader(2), 4));
    s.feed.hold(at(s.inter(20), 5));
    EXPECT_EQ(s.feed.skip_to_live(), 3u);
    EXPECT_EQ(s.feed.waiting(), 0u);
    EXPECT_EQ((*s.feed.in_force().video)[2], 2);  // what it passed over is in force
    // The session goes on live at the next key frame: what it leaves out on the way there was
    // thrown away by the skip, not lost.
    s.feed.hold(at(s.inter(900), 40));
    s.feed.hold(at(s.audio(905), 0));
    s.feed.hold(at(s.key(960), 41));
    s.feed.hold(at(s.audio(965), 0));
    EXPECT_EQ(s.send(), "V2* k960 a965");
    EXPECT_EQ(s.skipped, 0u);
    EXPECT_EQ(s.feed.thrown_after_skip(), 2u);
    // Later gaps are losses again.
    s.feed.hold(at(s.inter(990), 43));
    s.feed.hold(at(s.key(1000), 44));
    EXPECT_EQ(s.send(), "V2* k1000");
    EXPECT_EQ(s.skipped, 1u);
    EXPECT_EQ(s.feed.thrown_after_skip(), 2u);
}

}  // namespace
}  // namespace tv::routing
