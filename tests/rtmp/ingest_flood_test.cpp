// Handshake-only connections against the whole service while a real encoder (ffmpeg) publishes:
// each newcomer beyond the cap takes a stray's place, the encoder's stream and the status go on
// as before.
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "control/http_client.h"
#include "support/running_service.h"
#include "platform/descriptors.h"
#include "support/loopback.h"
#include "support/support.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

ordered_json status(int port) { return ordered_json::parse(test::get(port, "/api/status", 10.0).body); }

template <class Pred>
ordered_json wait_status(int port, Pred pred, double timeout_s = 20.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    ordered_json s = status(port);
    while (!pred(s) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s = status(port);
    }
    return s;
}

// Messages per second that reach the ingest from published connections, over `seconds`.
double packet_rate(int port, double seconds) {
    const int64_t before = status(port)["packets_received"].get<int64_t>();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const int64_t after = status(port)["packets_received"].get<int64_t>();
    return static_cast<double>(after - before) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(IngestFlood, HandshakeOnlyConnectionsDoNotStarveTheRealStream) {
    if (!test::have_program("ffmpeg")) TV_SKIP_WITHOUT_PEER("ffmpeg not installed");
    platform::raise_descriptor_limit();
    log::Capture logs;
    test::TempDir dir;
    fs::create_directories(dir.path() + "/web");
    test::RunningService svc(dir.path() + "/settings", dir.path() + "/web");
    ASSERT_TRUE(svc.ready());
    const int port = svc.web_port();
    // Still publishing at the last measurement, however slow the machine.
    test::Child encoder(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "60", "-c:v", "libx264", "-preset",
         "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-g", "30", "-c:a", "aac", "-b:a", "64k", "-f",
         "flv", "rtmp://127.0.0.1:" + std::to_string(svc.ingest_port()) + "/live/flood_key"},
        dir.file("ffmpeg.log"));

    ordered_json s = wait_status(port, [](const ordered_json& s) { return s["video_frames"].get<int64_t>() > 60; });
    ASSERT_GT(s["video_frames"].get<int64_t>(), 60) << test::read_file(dir.file("ffmpeg.log"));
    const ordered_json start_time = s["start_time"];
    const double baseline = packet_rate(port, 3.0);

    std::vector<int> held;
    int refused = 0;
    for (int i = 0; i < 500; ++i) {
        const int fd = test::rtmp_handshake_only(svc.ingest_port());
        if (fd < 0) {
            ++refused;
        } else {
            held.push_back(fd);
        }
    }
    const auto asked = std::chrono::steady_clock::now();
    const test::HttpReply reply = test::get(port, "/api/status", 10.0);
    const double status_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    const double during = packet_rate(port, 3.0);
    s = status(port);
    // Each newcomer took the place of the idlest stray: at most 15 remain open beside the encoder.
    size_t still_open = 0;
    for (int fd : held) {
        if (!test::closed_by_peer(fd)) ++still_open;
        ::close(fd);
    }

    EXPECT_EQ(reply.status, 200);
    EXPECT_LT(status_seconds, 2.0) << "status is served during the flood";
    EXPECT_LE(still_open, 15u) << "the encoder holds one of the 16 places";
    EXPECT_EQ(refused, 0) << "a stray never costs a newcomer its place";
    EXPECT_TRUE(logs.contains("Closed RTMP connection from 127.0.0.1:"));
    EXPECT_GE(s["ingest_turned_away"]["closed"].get<int64_t>(), 485);
    EXPECT_GT(baseline, 40.0) << test::read_file(dir.file("ffmpeg.log"));
    EXPECT_GT(during, baseline * 0.7) << "baseline " << baseline << "/s";
    EXPECT_EQ(s["start_time"], start_time) << "stray handshakes leave no trace in the status";
    EXPECT_EQ(s["active_streams"], 1);
    EXPECT_EQ(s["is_connected"], true);
}

}  // namespace
}  // namespace tv
