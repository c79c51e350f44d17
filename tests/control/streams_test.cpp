// The status reply while encoders publish: ffmpeg into the ingest, nginx's RTMP module as the
// custom destination.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "control/http_client.h"
#include "support/running_service.h"
#include "support/nginx.h"
#include "support/support.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using test::get;
using test::post;

ordered_json status(int port) { return ordered_json::parse(get(port, "/api/status").body); }

// Polls the status until `pred` holds (or the time is up); returns the last reply.
template <class Pred>
ordered_json wait_status(int port, Pred pred, double timeout_s = 15.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    ordered_json s = status(port);
    while (!pred(s) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s = status(port);
    }
    return s;
}

std::unique_ptr<test::Child> publish(int ingest_port, const std::string& key, int seconds, const std::string& log) {
    return std::make_unique<test::Child>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
                                 "testsrc2=size=320x180:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                                 "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                                 "zerolatency", "-pix_fmt", "yuv420p", "-g", "30", "-c:a", "aac", "-b:a", "64k",
                                 "-flvflags", "no_duration_filesize", "-f", "flv",
                                 "rtmp://127.0.0.1:" + std::to_string(ingest_port) + "/live/" + key},
        log);
}

// One encoder: the custom mode publishes every stream under the one custom key, and the
// destination refuses a second publisher of the same name.
TEST(StatusWithStreams, FiguresFollowAnEncoderThroughDelayChanges) {
    if (!test::have_program("ffmpeg") || !test::NginxRtmp::available()) TV_SKIP_WITHOUT_PEER("ffmpeg or nginx-rtmp missing");
    test::NginxRtmp nginx;
    ASSERT_TRUE(nginx.start());
    test::TempDir dir;
    fs::create_directories(dir.path() + "/web");
    test::RunningService svc(dir.path() + "/settings", dir.path() + "/web");
    ASSERT_TRUE(svc.ready());
    const int port = svc.web_port();
    auto target = post(port, "/api/forward_target",
                       R"({"use_custom_rtmp": true, "custom_server": ")" + nginx.url("live") + R"(", "custom_stream_key": "dest_key"})");
    ASSERT_EQ(target.status, 200) << target.body;

    auto encoder = publish(svc.ingest_port(), "obs_key_a", 14, dir.file("ffmpeg_a.log"));

    ordered_json s = wait_status(port, [](const ordered_json& s) {
        return s["is_connected"] == true && s.contains("forward_packets_sent") &&
               s["forward_packets_sent"].get<int64_t>() > 200;
    });
    ASSERT_TRUE(s.contains("forward_packets_sent")) << s.dump() << test::read_file(dir.file("ffmpeg_a.log"));
    EXPECT_EQ(s["mode"], "live");
    EXPECT_EQ(s["overlay_mode"], "live");
    EXPECT_EQ(s["active_streams"], 1);
    EXPECT_GT(s["packets_received"].get<int64_t>(), 0);
    EXPECT_GT(s["video_frames"].get<int64_t>(), 0);
    EXPECT_GT(s["audio_frames"].get<int64_t>(), 0);
    EXPECT_GT(s["bytes_received"].get<int64_t>(), 0);
    EXPECT_TRUE(s["start_time"].is_number_float());
    EXPECT_TRUE(s["uptime_seconds"].is_number_float());
    EXPECT_EQ(s["is_forwarding"], true);
    EXPECT_EQ(s["forward_server"], nginx.url("live"));
    EXPECT_EQ(s["is_reconnecting"], false);
    EXPECT_EQ(s["reconnect_attempts"], 0);
    EXPECT_TRUE(s["last_connection_error"].is_null());
    EXPECT_GT(s["forward_bytes_sent"].get<int64_t>(), 0);
    EXPECT_EQ(s["packets_dropped"], 0);
    // The five forwarding figures come in order after the others, then the encoder's address.
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    ASSERT_EQ(keys.size(), 37u);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 8, keys.end()),
              (std::vector<std::string>{"is_reconnecting", "reconnect_attempts", "last_connection_error",
                                        "forward_packets_sent", "forward_bytes_sent", "encoder_url", "figures",
                                        "relay"}));
    EXPECT_EQ(s["relay"]["state"], "forwarding");
    EXPECT_EQ(s["relay"]["session_server"], nginx.url("live"));
    EXPECT_EQ(s["figures"]["scope"], "live");

    // Live relaying loses nothing: repeated requests measure intervals and find no gap worth naming.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        s = status(port);
    }
    EXPECT_LT(s["packet_loss_pct"].get<double>(), 5.0) << s.dump();
    EXPECT_EQ(s["packets_lost_total"].get<int64_t>(), s["forward_gap_packets"].get<int64_t>());

    // A longer delay builds up, then holds; the status reports what the buffers apply.
    ASSERT_EQ(post(port, "/api/set_delay", R"({"delay_ms": 2000})").body,
              R"({"success": true, "delay_ms": 2000, "mode": "building_delay"})");
    s = status(port);
    EXPECT_EQ(s["overlay_mode"], "building_delay");
    EXPECT_EQ(s["is_building"], true);
    s = wait_status(port, [](const ordered_json& s) { return s["overlay_mode"] == "delayed" && s["current_delay_ms"].get<int64_t>() >= 1900; }, 30.0);
    EXPECT_EQ(s["overlay_mode"], "delayed");
    EXPECT_EQ(s["target_delay_ms"], 2000);
    EXPECT_GE(s["current_delay_ms"].get<int64_t>(), 1900);
    EXPECT_LE(s["current_delay_ms"].get<int64_t>(), 2300);
    EXPECT_GE(s["buffer_duration_ms"].get<int64_t>(), 1500);

    ASSERT_EQ(post(port, "/api/skip_to_live", "").status, 200);
    s = status(port);
    EXPECT_EQ(s["overlay_mode"], "live");
    EXPECT_EQ(s["target_delay_ms"], 0);

    // Encoder gone: disconnected, no forwarding figures, its buffer no longer counted.
    encoder->stop(SIGINT);
    // (The run ends once the stream's tail has gone and it left the table.)
    s = wait_status(port, [](const ordered_json& s) {
        return s["is_connected"] == false && !s.contains("forward_packets_sent") && s["figures"]["scope"] == "ended";
    });
    EXPECT_EQ(s["mode"], "disconnected");
    EXPECT_EQ(s["overlay_mode"], "disconnected");
    EXPECT_FALSE(s.contains("is_reconnecting"));
    EXPECT_EQ(s["forward_gap_packets"], 0);
    EXPECT_EQ(s["active_streams"], 0);
    EXPECT_EQ(s["is_forwarding"], false);
    EXPECT_EQ(s["relay"]["state"], "idle");
    EXPECT_EQ(s.size(), 32u);  // the encoder address, the run's figures and the sessions' state included
    // The run ended: its figures stand, they add up, and its time no longer counts.
    EXPECT_EQ(s["figures"]["scope"], "ended");
    EXPECT_GT(s["packets_received"].get<int64_t>(), 0);
    EXPECT_EQ(s["packets_lost_total"].get<int64_t>(),
              s["packets_dropped"].get<int64_t>() + s["figures"]["not_forwarded"].get<int64_t>());
    const double uptime = s["uptime_seconds"].get<double>();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(status(port)["uptime_seconds"].get<double>(), uptime);
}

}  // namespace
}  // namespace tv
