// What the status says of the destination with real peers (ffmpeg into the ingest, nginx's RTMP
// module as the custom destination): an encoder without video is told why no session opens,
// and with two streams, one refused, the top-level keys agree with each other.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "control/http_client.h"
#include "support/nginx.h"
#include "support/running_service.h"
#include "support/support.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using test::get;
using test::post;

ordered_json status(int port) { return ordered_json::parse(get(port, "/api/status").body); }

// Polls the status until `pred` holds (or the time is up); every reply read goes to `seen`.
template <class Pred, class Seen>
ordered_json wait_status(int port, Pred pred, Seen seen, double timeout_s = 20.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    ordered_json s = status(port);
    seen(s);
    while (!pred(s) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s = status(port);
        seen(s);
    }
    return s;
}

std::unique_ptr<test::Child> encoder(int ingest_port, const std::string& key, bool video, const std::string& log) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re"};
    if (video) {
        for (const char* a : {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30"}) argv.emplace_back(a);
    }
    for (const char* a : {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "30"}) argv.emplace_back(a);
    if (video) {
        for (const char* a : {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-g", "30"})
            argv.emplace_back(a);
    }
    for (const char* a : {"-c:a", "aac", "-b:a", "64k", "-flvflags", "no_duration_filesize", "-f", "flv"}) argv.emplace_back(a);
    argv.push_back("rtmp://127.0.0.1:" + std::to_string(ingest_port) + "/live/" + key);
    return std::make_unique<test::Child>(argv, log);
}

struct Relay {
    test::TempDir dir;
    test::NginxRtmp nginx;
    std::unique_ptr<test::RunningService> svc;
    int port = 0;

    // The service with nginx as its custom destination, one key for every stream.
    bool start() {
        if (!nginx.start()) return false;
        fs::create_directories(dir.path() + "/web");
        svc = std::make_unique<test::RunningService>(dir.path() + "/settings", dir.path() + "/web");
        if (!svc->ready()) return false;
        port = svc->web_port();
        return post(port, "/api/forward_target",
                    R"({"use_custom_rtmp": true, "custom_server": ")" + nginx.url("live") +
                        R"(", "custom_stream_key": "dest_key"})")
                   .status == 200;
    }
};

// The keys that come only with forwarding, and the rest of the top level, agree in every reply.
void expect_consistent(const ordered_json& s) {
    const bool forwarding = s["is_forwarding"].get<bool>();
    for (const char* k : {"forward_packets_sent", "forward_bytes_sent"})
        EXPECT_EQ(s.contains(k), forwarding) << k << " in " << s.dump();
    if (forwarding) {
        // Every session open: the worst of them keeps up or falls behind, none fails.
        const std::string state = s["relay"]["state"];
        EXPECT_TRUE(state == "forwarding" || state == "slow") << s.dump();
        EXPECT_EQ(s["is_reconnecting"], false);
    }
}

TEST(RelayState, AnEncoderWithoutVideoIsToldWhyNoSessionOpens) {
    if (!test::have_program("ffmpeg") || !test::NginxRtmp::available()) TV_SKIP_WITHOUT_PEER("ffmpeg or nginx-rtmp missing");
    Relay r;
    ASSERT_TRUE(r.start());
    auto audio_only = encoder(r.svc->ingest_port(), "obs_key", false, r.dir.file("ffmpeg.log"));
    const ordered_json s = wait_status(
        r.port, [](const ordered_json& s) { return s["relay"]["reason"].is_string() && s["audio_frames"].get<int64_t>() > 40; },
        expect_consistent);
    EXPECT_EQ(s["relay"]["state"], "connecting") << s.dump() << test::read_file(r.dir.file("ffmpeg.log"));
    EXPECT_EQ(s["relay"]["reason"], "The encoder sends no video; the session opens when it publishes video");
    EXPECT_TRUE(s["relay"]["error"].is_null());
    EXPECT_EQ(s["is_forwarding"], false);
    EXPECT_EQ(s["video_frames"], 0);
    // The rule stands: nothing was published at the destination.
    EXPECT_EQ(r.nginx.error_log().find("publish: name='dest_key'"), std::string::npos);
}

TEST(RelayState, TwoStreamsOneRefusedTheTopLevelAgrees) {
    if (!test::have_program("ffmpeg") || !test::NginxRtmp::available()) TV_SKIP_WITHOUT_PEER("ffmpeg or nginx-rtmp missing");
    Relay r;
    ASSERT_TRUE(r.start());
    auto first = encoder(r.svc->ingest_port(), "obs_key_a", true, r.dir.file("ffmpeg_a.log"));
    ordered_json s = wait_status(
        r.port, [](const ordered_json& s) { return s["is_forwarding"] == true && s["forward_packets_sent"].get<int64_t>() > 30; },
        expect_consistent);
    ASSERT_EQ(s["is_forwarding"], true) << s.dump() << test::read_file(r.dir.file("ffmpeg_a.log"));
    // The second goes to the same name at the destination, which refuses a second publisher.
    auto second = encoder(r.svc->ingest_port(), "obs_key_b", true, r.dir.file("ffmpeg_b.log"));
    s = wait_status(
        r.port, [](const ordered_json& s) { return s["relay"]["state"] == "failing" && s["active_streams"] == 2; },
        expect_consistent);
    ASSERT_EQ(s["relay"]["state"], "failing") << s.dump();
    EXPECT_EQ(s["is_forwarding"], false);
    EXPECT_FALSE(s.contains("forward_packets_sent"));
    EXPECT_TRUE(s.contains("last_connection_error")) << s.dump();
    // The one that forwards is counted with the run's figures.
    EXPECT_GT(s["figures"]["forwarded"].get<int64_t>(), 30);
}

}  // namespace
}  // namespace tv
