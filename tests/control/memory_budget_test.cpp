// The media budget through the HTTP API: a delay that would hold more media than the budget
// allows stops growing at what fits, says so in the status, and drops nothing. ffmpeg publishes
// into the ingest; no destination is needed.
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "control/http_client.h"
#include "support/running_service.h"
#include "support/ffmpeg.h"
#include "support/support.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

ordered_json status(int port) { return ordered_json::parse(test::get(port, "/api/status").body); }

template <class Pred>
ordered_json wait_status(int port, Pred pred, double timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    ordered_json s = status(port);
    while (!pred(s) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s = status(port);
    }
    return s;
}

TEST(MediaBudget, LongDelayStopsGrowingAtWhatFits) {
    if (!test::have_program("ffmpeg")) TV_SKIP_WITHOUT_PEER("ffmpeg missing");
    ::setenv("TARROWVANE_MEDIA_BUDGET_BYTES", "300000", 1);
    log::Capture cap;
    test::TempDir dir;
    fs::create_directories(dir.path() + "/web");
    test::RunningService svc(dir.path() + "/settings", dir.path() + "/web");
    ::unsetenv("TARROWVANE_MEDIA_BUDGET_BYTES");
    ASSERT_TRUE(svc.ready());
    const int port = svc.web_port();

    test::ffmpeg::PublishOptions options;
    options.url = "rtmp://127.0.0.1:" + std::to_string(svc.ingest_port()) + "/live/obs_key";
    options.seconds = 60;  // still publishing at the last check, however slow the machine
    options.realtime = true;
    test::Child encoder(test::ffmpeg::publish_argv(options), dir.file("ffmpeg.log"));
    ordered_json s = wait_status(port, [](const ordered_json& s) { return s["is_connected"] == true; }, 30);
    ASSERT_EQ(s["is_connected"], true) << test::read_file(dir.file("ffmpeg.log"));
    EXPECT_FALSE(s.contains("memory_limited"));

    // An hour would hold far more than 300 kB at this bitrate.
    ASSERT_EQ(test::post(port, "/api/set_delay", R"({"delay_ms": 3600000})").status, 200);
    s = wait_status(port, [](const ordered_json& s) { return s.contains("memory_limited"); }, 30);
    ASSERT_EQ(s.value("memory_limited", false), true) << s.dump();
    EXPECT_EQ(s["is_building"], false);
    EXPECT_EQ(s["overlay_mode"], "delayed");
    EXPECT_EQ(s["target_delay_ms"], 3600000);

    // Held steady from then on: released at the delay that fits, nothing dropped.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    s = status(port);
    EXPECT_EQ(s.value("memory_limited", false), true);
    EXPECT_GT(s["current_delay_ms"].get<int64_t>(), 500) << s.dump();
    EXPECT_LT(s["current_delay_ms"].get<int64_t>(), 3600000);
    EXPECT_GT(s["packets_sent"].get<int64_t>(), 0);
    EXPECT_EQ(s["packets_dropped"], 0);
    EXPECT_EQ(cap.matching("Media memory budget of 300000 bytes reached").size(), 1u);
    const int64_t held = svc.on_loop([&] { return static_cast<int64_t>(svc.controller()._media_budget->held()); });
    EXPECT_LT(held, 400000);

    // A shorter delay is tried afresh and fits.
    ASSERT_EQ(test::post(port, "/api/set_delay", R"({"delay_ms": 200})").status, 200);
    EXPECT_FALSE(status(port).contains("memory_limited"));
}

}  // namespace
}  // namespace tv
