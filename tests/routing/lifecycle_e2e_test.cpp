// Stream lifecycle against real peers: in the direct mode the slot belongs to the first stream
// that publishes (a stray handshake takes nothing) and passes on when it leaves; encoders that
// come and go leave nothing behind.
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <csignal>
#include <fstream>

#include "common/clock.h"
#include "e2e_support.h"
#include "routing/amf0_metadata.h"
#include "stream_tables.h"

namespace tv::test {
namespace {

namespace asio = boost::asio;

// A connection that completes the RTMP handshake and then sends nothing.
class StrayHandshake {
public:
    explicit StrayHandshake(int port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        Bytes c0c1(1537, 0x11);
        c0c1[0] = 3;
        asio::write(socket_, asio::buffer(c0c1));
        Bytes s0s1s2(3073);
        asio::read(socket_, asio::buffer(s0s1s2));
        asio::write(socket_, asio::buffer(Bytes(1536, 0x22)));
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
};

int64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

class LifecycleEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_peers()) TV_SKIP_WITHOUT_PEER("ffmpeg, ffprobe or nginx with the RTMP module missing");
    }
};

TEST_F(LifecycleEndToEnd, DirectModeStrayHandshakeFirstTakesNothing) {
    NginxRtmp nginx;
    ASSERT_TRUE(nginx.start());
    log::Capture cap;
    Service s([&](StreamController& c) { c._ingest_host_setting = "127.0.0.1:" + std::to_string(nginx.port()); });
    StrayHandshake stray(s.controller().ingest_port);
    ASSERT_TRUE(wait_until([&] { return cap.contains("OBS connected from"); }, 30));
    auto status = [&] { return s.on_loop([&] { return s.service()._api_status().body; }); };
    EXPECT_EQ(status()["is_connected"], false);

    auto reader = record(nginx.url("app") + "/direct-key", s.dir.file("out.flv"));
    ASSERT_TRUE(wait_for_player(nginx, "direct-key"));  // it reads from the stream's start
    auto encoder = publish(s.ingest_url("direct-key"), 6);
    ASSERT_TRUE(wait_until([&] { return status().value("forward_packets_sent", 0) > 60; }, 20)) << status().dump();
    const ordered_json live = status();
    EXPECT_EQ(live["is_connected"], true);
    EXPECT_EQ(live["mode"], "live");
    EXPECT_EQ(live["active_streams"], 1);
    EXPECT_EQ(live["is_forwarding"], true);
    // The slot is the encoder's (the stray one connected first).
    const auto holder = s.on_loop([&] { return s.controller()._twitch_buffer_started_for; });
    ASSERT_TRUE(holder);
    EXPECT_TRUE(cap.contains("Stream key received from OBS (stream: " + *holder + ")"));

    EXPECT_EQ(encoder->wait(40), 0);
    sleep_s(1.0);
    reader->stop(SIGINT, 3);
    EXPECT_GT(check_readback(s.dir.file("out.flv"), s.dir), 4.0);

    // The stray connection is still open: it counts for nothing.
    ASSERT_TRUE(wait_until([&] { return status()["is_connected"] == false; }, 15));
    const ordered_json after = status();
    EXPECT_EQ(after["mode"], "disconnected");
    EXPECT_EQ(after["active_streams"], 0);
    EXPECT_FALSE(after.contains("forward_packets_sent"));
    EXPECT_FALSE(cap.contains("direct-key"));
}

TEST_F(LifecycleEndToEnd, DirectModeSlotPassesToTheNextEncoder) {
    NginxRtmp nginx;
    ASSERT_TRUE(nginx.start());
    log::Capture cap;
    Service s([&](StreamController& c) { c._ingest_host_setting = "127.0.0.1:" + std::to_string(nginx.port()); });
    auto count = [&](const std::string& text) { return cap.matching(text).size(); };
    auto first = publish(s.ingest_url("k"), 5);
    ASSERT_TRUE(wait_until([&] { return count("Forwarding enabled (stream: ") == 1; }, 20));
    auto second = publish(s.ingest_url("k"), 60);  // still publishing at the end, however slow the machine
    ASSERT_TRUE(wait_until([&] { return count("Metadata received from OBS") == 2; }, 30));
    EXPECT_EQ(count("Skipping buffer dispatch thread for additional stream in Twitch direct mode"), 1u);
    EXPECT_EQ(first->wait(40), 0);

    // The second encoder's buffer starts and its session opens, although its metadata came
    // while the first one held the slot.
    ASSERT_TRUE(wait_until([&] { return count("Forwarding enabled (stream: ") == 2; }, 15));
    EXPECT_EQ(count("Stream slot passed on in Twitch direct mode"), 1u);
    auto reader = record(nginx.url("app") + "/k", s.dir.file("out.flv"));
    ASSERT_TRUE(wait_for_player(nginx, "k"));
    sleep_s(5);
    reader->stop(SIGINT, 3);
    EXPECT_GT(check_readback(s.dir.file("out.flv"), s.dir, "640x360", 1.1), 2.5);
    EXPECT_EQ(s.on_loop([&] { return s.controller()._running_streams().size(); }), 1u);
    second->stop(SIGINT, 10);
}

// A publisher that sends 3 bytes of audio twice a second and nothing else, on a loop of its own.
class Trickler {
public:
    Trickler(int port, const std::string& key)
        : relay_(std::make_shared<rtmp::RelayForwarder>("rtmp://127.0.0.1:" + std::to_string(port) + "/live", key, 1,
                                                        rtmp::RelayTiming{})) {
        asio::co_spawn(io_, run(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Trickler() {
        stop_ = true;
        wait_until([this] { return done_.load(); }, 5);
        io_.stop();
        thread_.join();
    }

private:
    asio::awaitable<void> run() {
        try {
            if (co_await relay_->connect()) {
                asio::steady_timer timer(io_);
                const Bytes audio{0xAF, 0x01, 0x00};  // named: see encoder_session
                for (int64_t t = 0; !stop_; t += 500) {
                    co_await relay_->send_audio(share(Bytes(audio)), t);
                    timer.expires_after(std::chrono::milliseconds(500));
                    co_await timer.async_wait(asio::use_awaitable);
                }
                co_await relay_->disconnect();
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << "trickler: " << e.what();
        }
        done_ = true;
    }

    asio::io_context io_;
    std::shared_ptr<rtmp::RelayForwarder> relay_;
    std::atomic<bool> stop_{false}, done_{false};
    std::thread thread_;
};

// A publisher that only trickles audio takes the slot first; once its first seconds are over, the
// encoder that carries video takes the slot at its next key frame and reaches the destination. The
// status counts the stream left waiting, before and after.
TEST_F(LifecycleEndToEnd, DirectModeTricklingHolderYieldsToTheEncoder) {
    NginxRtmp nginx;
    ASSERT_TRUE(nginx.start());
    log::Capture cap;
    Service s([&](StreamController& c) { c._ingest_host_setting = "127.0.0.1:" + std::to_string(nginx.port()); });
    auto status = [&] { return s.on_loop([&] { return s.service()._api_status().body; }); };
    Trickler trickle(s.controller().ingest_port, "trickle-key");
    ASSERT_TRUE(s.wait_on_loop([&] { return s.controller()._twitch_buffer_started_for.has_value(); }, 10));
    EXPECT_FALSE(status().contains("streams_waiting_for_slot"));

    auto reader = record(nginx.url("app") + "/direct-key", s.dir.file("out.flv"));
    ASSERT_TRUE(wait_for_player(nginx, "direct-key"));
    auto encoder = publish(s.ingest_url("direct-key"), 60);  // still publishing at the end, however slow the machine
    ASSERT_TRUE(wait_until([&] { return status().value("streams_waiting_for_slot", 0) == 1; }, 15)) << status().dump();
    ASSERT_TRUE(wait_until([&] { return cap.contains("the holder sends no video at a live rate"); }, 30));
    ASSERT_TRUE(wait_until([&] { return status().value("forward_packets_sent", 0) > 60; }, 20)) << status().dump();
    EXPECT_EQ(status().value("streams_waiting_for_slot", 0), 1);  // the trickler waits now
    sleep_s(3);
    reader->stop(SIGINT, 3);
    EXPECT_GT(check_readback(s.dir.file("out.flv"), s.dir), 2.0);
    encoder->stop(SIGINT, 10);
}

// One encoder session: metadata with the canvas size, both headers, then frames once the
// controller's session to the destination is open.
asio::awaitable<void> encoder_session(StreamController& c, int port) {
    rtmp::RelayTiming timing;
    timing.publish_reply_timeout_second = 0.3;
    auto encoder = std::make_shared<rtmp::RelayForwarder>("rtmp://127.0.0.1:" + std::to_string(port) + "/live",
                                                          "obs", 1, timing);
    if (!co_await encoder->connect()) co_return;
    routing::MetadataMap meta;
    meta.set("width", 640.0);
    meta.set("height", 360.0);
    co_await encoder->send_metadata(share(routing::encode_amf0_metadata(meta)));
    // (Named: g++ 12 cannot take a braced list as a temporary inside co_await.)
    const Bytes video_header{0x17, 0x00, 0x01, 0x64, 0x00, 0x1F};
    const Bytes audio_header{0xAF, 0x00, 0x12, 0x10};
    co_await encoder->send_video(share(video_header), 0);
    co_await encoder->send_audio(share(audio_header), 0);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto any_session_open = [&] {
        for (const auto& [id, stream] : c._streams) {
            if (stream->gate_open()) return true;
        }
        return false;
    };
    for (int wait = 0; wait < 500 && !any_session_open(); ++wait) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
    for (int i = 0; i < 30; ++i) {
        Bytes video(4000, 0x42);
        video[0] = i % 30 == 0 ? 0x17 : 0x27;
        video[1] = 0x01;
        co_await encoder->send_video(share(std::move(video)), i * 33);
        Bytes aac(300, 0x21);
        aac[0] = 0xAF;
        aac[1] = 0x01;
        co_await encoder->send_audio(share(std::move(aac)), i * 33);
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_await encoder->disconnect();
}

TEST_F(LifecycleEndToEnd, EncoderCyclesLeaveNothingBehind) {
    NginxRtmp nginx;
    ASSERT_TRUE(nginx.start());
    log::Capture cap;
    Service s([&](StreamController& c) {
        c._use_custom_rtmp = true;
        c._custom_rtmp_server = nginx.url("live");
        c._custom_stream_key = "k";
        c._change_delay(300);  // every stream holds media when it ends
    });
    int64_t after_five = 0;
    for (int cycle = 1; cycle <= 50; ++cycle) {
        s.call([&]() -> asio::awaitable<void> { co_await encoder_session(s.controller(), s.controller().ingest_port); });
        ASSERT_TRUE(wait_until([&] { return s.on_loop([&] { return total_entries(per_stream_entries(s.controller())); }) == 0; }, 10))
            << "cycle " << cycle << ": " << s.on_loop([&] { return describe_entries(per_stream_entries(s.controller())); });
        if (cycle == 5) {
            malloc_trim(0);
            after_five = resident_bytes();
        }
    }
    malloc_trim(0);
    const int64_t growth = resident_bytes() - after_five;
    RecordProperty("rss_growth_bytes_cycles_5_to_50", std::to_string(growth));
    EXPECT_LT(growth, 5 * 1024 * 1024) << growth;
    EXPECT_EQ(cap.matching("Forwarding enabled (stream: ").size(), 50u);
    EXPECT_EQ(cap.matching("MediaSyncBuffer stopped").size(), 50u);
}

}  // namespace
}  // namespace tv::test
