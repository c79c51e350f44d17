// Sessions against servers we did not write (nginx's RTMP module, ffmpeg's own listener), every
// figure from the destination's own recording: an encoder that stops and starts again within
// the delay, a destination that is down when the stream starts, a delay decrease that releases
// a burst, a destination killed and restarted mid-stream. The cases run side by side.
#include <csignal>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace tv::test {
namespace {

using ffmpeg::tally;

ordered_json status_of(Service& s) {
    return s.on_loop([&] { return s.service()._api_status().body; });
}

NginxRtmp::Options appending_nginx(const TempDir& dir) {
    NginxRtmp::Options o;
    o.app_directives = "record all; record_path " + dir.path() + "; record_unique off; record_append on;";
    return o;
}

// Coded video bodies of a recording (each frame of the test pattern differs from the others).
std::multiset<Bytes> video_bodies(const std::string& file) {
    std::multiset<Bytes> out;
    for (const auto& tag : ffmpeg::read_flv(file)) {
        if (tag.type == 9 && !ffmpeg::is_sequence_header(tag.type, tag.body)) out.insert(tag.body);
    }
    return out;
}

constexpr double kShort = 5.0, kMid = 12.0, kLong = 36.0;  // seconds of each clip

struct Sources {
    TempDir dir;
    std::string short_clip, mid_clip, long_clip;
    ffmpeg::Tally short_sent, mid_sent, long_sent;
};

// Stop and start again within the delay: both publishes reach the destination whole, in order.
void restart_within_the_delay(const Sources& src, bool direct, int64_t delay_ms) {
    SCOPED_TRACE(std::string(direct ? "direct" : "custom") + " mode, restart at delay " + std::to_string(delay_ms));
    TempDir rec;
    NginxRtmp nginx(appending_nginx(rec));
    ASSERT_TRUE(nginx.start());
    const std::string key = "restart-key";
    Service s([&](StreamController& c) {
        to_nginx(c, nginx, direct, key);
        c._change_delay(delay_ms);
    });
    auto first = publish_file(src.short_clip, s.ingest_url(key));
    EXPECT_EQ(first->wait(30.0), 0);
    sleep_s(0.5);
    auto second = publish_file(src.short_clip, s.ingest_url(key));
    EXPECT_EQ(second->wait(30.0), 0);
    EXPECT_TRUE(wait_until([&] { return relays_gone(s); }, static_cast<double>(delay_ms) / 1000.0 + 15.0));
    nginx.stop();
    const ffmpeg::Tally got = tally(rec.file(key + ".flv"));
    EXPECT_EQ(got.video, 2 * src.short_sent.video);
    EXPECT_EQ(got.audio, 2 * src.short_sent.audio);
    // nginx appends the second session with its own time shift: at most one step back, there.
    EXPECT_LE(got.backwards, 1u);
}

// The destination is down when the encoder starts and up 5 s later: the opening is retried,
// the status says so meanwhile, and the held stream reaches the destination.
void destination_down_at_start(const Sources& src) {
    SCOPED_TRACE("destination down at the start");
    TempDir rec;
    NginxRtmp::Options o = recording_nginx(rec, false);
    o.port = free_port();
    NginxRtmp nginx(o);
    const std::string key = "late-key";
    Service s([&](StreamController& c) { to_nginx(c, nginx, false, key); });
    auto encoder = publish_file(src.mid_clip, s.ingest_url(key));
    // Once the encoder is in and the first opening has failed (ffmpeg starts slowly on a busy machine).
    ordered_json during;
    EXPECT_TRUE(wait_until(
        [&] {
            during = status_of(s);
            return during.value("is_reconnecting", false) &&
                   !during.value("last_connection_error", std::string()).empty();
        },
        30.0))
        << during.dump();
    EXPECT_EQ(during.value("is_forwarding", true), false) << during.dump();
    EXPECT_EQ(during.value("is_reconnecting", false), true) << during.dump();
    EXPECT_NE(during.value("last_connection_error", std::string()).find("refused"), std::string::npos)
        << during.dump();
    sleep_s(2.0);
    ASSERT_TRUE(nginx.start());
    EXPECT_EQ(encoder->wait(60.0), 0);
    EXPECT_TRUE(wait_until([&] { return relays_gone(s); }, 15.0));
    nginx.stop();
    const ffmpeg::Tally got = tally(rec.file(key + ".flv"));
    // Held while the destination was down (well inside the hold bound): nothing missing.
    EXPECT_EQ(got.video, src.mid_sent.video);
    EXPECT_EQ(got.audio, src.mid_sent.audio);
}

// A decrease from 30 s to 2 s releases 28 s at once: every video and audio frame arrives, and
// the status counts nothing lost.
void delay_decrease(const Sources& src) {
    SCOPED_TRACE("delay decrease 30 s -> 2 s");
    TempDir rec;
    NginxRtmp nginx(recording_nginx(rec, false));
    ASSERT_TRUE(nginx.start());
    const std::string key = "decrease-key";
    Service s([&](StreamController& c) {
        to_nginx(c, nginx, false, key);
        c._change_delay(30000);
    });
    auto encoder = publish_file(src.long_clip, s.ingest_url(key));
    sleep_s(kLong - 3.0);
    s.on_loop([&] { s.controller()._change_delay(2000); });
    sleep_s(2.0);
    const ordered_json after = status_of(s);
    EXPECT_EQ(after.value("packets_lost_total", -1), 0) << after.dump();
    EXPECT_EQ(encoder->wait(30.0), 0);
    EXPECT_TRUE(wait_until([&] { return relays_gone(s); }, 15.0));
    nginx.stop();
    const ffmpeg::Tally got = tally(rec.file(key + ".flv"));
    EXPECT_EQ(got.video, src.long_sent.video);
    EXPECT_EQ(got.audio, src.long_sent.audio);
    EXPECT_EQ(got.backwards, 0u);
}

// The destination is killed and restarted mid-stream: the renewed recording starts at a key
// frame with its audio aligned, no frame is missing, at most one key-frame interval arrives twice.
void renewal_after_a_kill(const Sources& src) {
    SCOPED_TRACE("destination killed and restarted");
    TempDir rec;
    NginxRtmp nginx(recording_nginx(rec, true));
    ASSERT_TRUE(nginx.start());
    rtmp::RelayTiming timing;
    timing.reconnect_delays = {0.2, 0.4, 0.8, 1.6, 2.0};
    const std::string key = "renew-key";
    Service s([&](StreamController& c) {
        to_nginx(c, nginx, false, key);
        c._change_delay(2000);
    }, timing);
    auto encoder = publish_file(src.mid_clip, s.ingest_url(key));
    ASSERT_TRUE(wait_until([&] { return !recordings(rec).empty() && ffmpeg::holds_coded_frame(recordings(rec)[0]); },
                           30.0));
    sleep_s(2.0);
    nginx.kill();
    next_wall_second();
    ASSERT_TRUE(nginx.start());
    EXPECT_EQ(encoder->wait(60.0), 0);
    EXPECT_TRUE(wait_until([&] { return relays_gone(s); }, 15.0));
    nginx.stop();

    const auto files = recordings(rec);
    ASSERT_EQ(files.size(), 2u);
    const auto before = video_bodies(files[0]);
    const auto after = video_bodies(files[1]);
    size_t missing = 0, twice = 0;
    for (const auto& body : video_bodies(src.mid_clip)) {
        const bool a = before.count(body) > 0, b = after.count(body) > 0;
        missing += !a && !b;
        twice += a && b;
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_LE(twice, 30u);  // one key-frame interval
    EXPECT_GE(tally(files[0]).audio + tally(files[1]).audio, src.mid_sent.audio);

    // The renewed recording opens with its headers, then a key frame; audio starts with it.
    std::optional<int64_t> first_video, first_audio;
    bool key_first = false;
    for (const auto& tag : ffmpeg::read_flv(files[1])) {
        if (ffmpeg::is_sequence_header(tag.type, tag.body) || tag.type == 18) continue;
        if (tag.type == 9 && !first_video) {
            first_video = tag.timestamp;
            key_first = (tag.body[0] >> 4) == 1;
        }
        if (tag.type == 8 && !first_audio) first_audio = tag.timestamp;
    }
    ASSERT_TRUE(first_video && first_audio);
    EXPECT_TRUE(key_first);
    EXPECT_NEAR(static_cast<double>(*first_audio), static_cast<double>(*first_video), 50.0);
}

// ffmpeg's own RTMP listener as the destination (set-up replies unlike nginx's): the whole
// stream arrives and the status counts nothing lost.
void whole_stream_to_ffmpeg(const Sources& src) {
    SCOPED_TRACE("ffmpeg listener");
    TempDir rec;
    const int port = free_port();
    const std::string out = rec.file("out.flv");
    Child listener({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-listen", "1", "-f", "flv", "-i",
                    "rtmp://127.0.0.1:" + std::to_string(port) + "/app/key", "-c", "copy", "-y", out},
                   rec.file("listener.log"));
    sleep_s(1.0);  // (a probe connection would be the one client it takes)
    Service s([&](StreamController& c) {
        c._use_custom_rtmp = true;
        c._custom_rtmp_server = "rtmp://127.0.0.1:" + std::to_string(port) + "/app";
        c._custom_stream_key = "key";
        c._change_delay(2000);
    });
    auto encoder = publish_file(src.short_clip, s.ingest_url("key"));
    // While the held stream goes out (ffmpeg starts slowly on a busy machine).
    ordered_json during;
    EXPECT_TRUE(wait_until(
        [&] {
            during = status_of(s);
            return during.value("is_forwarding", false);
        },
        30.0))
        << during.dump();
    EXPECT_EQ(during.value("packets_lost_total", -1), 0) << during.dump();
    EXPECT_EQ(during.value("is_forwarding", false), true) << during.dump();
    EXPECT_EQ(encoder->wait(30.0), 0);
    EXPECT_TRUE(wait_until([&] { return relays_gone(s); }, 15.0));
    EXPECT_EQ(listener.wait(15.0), 0) << read_file(rec.file("listener.log"));
    const ffmpeg::Tally got = tally(out);
    EXPECT_EQ(got.video, src.short_sent.video);
    EXPECT_EQ(got.audio, src.short_sent.audio);
    EXPECT_EQ(got.backwards, 0u);
}

class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_peers()) TV_SKIP_WITHOUT_PEER("ffmpeg, ffprobe or nginx with the RTMP module missing");
    }
};

TEST_F(Sessions, AgainstRealServers) {
    Sources src;
    src.short_clip = record_source(src.dir, kShort);
    src.mid_clip = src.dir.file("mid.flv");
    src.long_clip = src.dir.file("long.flv");
    std::filesystem::rename(src.short_clip, src.dir.file("short.flv"));
    src.short_clip = src.dir.file("short.flv");
    std::filesystem::rename(record_source(src.dir, kMid), src.mid_clip);
    std::filesystem::rename(record_source(src.dir, kLong), src.long_clip);
    src.short_sent = tally(src.short_clip);
    src.mid_sent = tally(src.mid_clip);
    src.long_sent = tally(src.long_clip);
    ASSERT_GE(src.short_sent.video, 140u);

    const std::vector<std::function<void()>> cases{
        [&] { restart_within_the_delay(src, false, 2000); }, [&] { restart_within_the_delay(src, false, 5000); },
        [&] { restart_within_the_delay(src, true, 2000); },  [&] { restart_within_the_delay(src, true, 5000); },
        [&] { destination_down_at_start(src); },             [&] { delay_decrease(src); },
        [&] { renewal_after_a_kill(src); },                  [&] { whole_stream_to_ffmpeg(src); },
    };
    run_side_by_side(cases);
}

}  // namespace
}  // namespace tv::test
