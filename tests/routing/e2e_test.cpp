// The media path end to end: ffmpeg publishes into the controller's ingest, the relay publishes
// to nginx's RTMP module (or to our own ingest server where timing or several publishers on
// one key matter), and ffmpeg/ffprobe read back what arrived.
#include <csignal>
#include <set>

#include "common/clock.h"
#include "e2e_support.h"
#include "rtmp/ingest_server.h"

namespace tv::test {
namespace {

// Our own ingest server as a destination: records when media arrives, accepts any number of
// publishers on one key.
struct Destination {
    struct Arrival {
        double first_media = 0;  // monotonic seconds of the first coded video frame
        size_t video = 0, audio = 0;
        std::string order;       // 'M' metadata, 'V'/'A' header, 'v'/'a' coded frame, in arrival order
        int64_t last_video = -1, last_audio = -1;
        size_t backwards = 0;
    };
    explicit Destination(Service& s) : service(s), port(free_port()) { open(); }
    ~Destination() { close(); }

    void open() {
        ++generation;
        rtmp::IngestConfig config;
        config.bind_port = port;
        rtmp::IngestCallbacks cb;
        cb.on_video = [this](const std::string& id, SharedBytes body, int64_t ts) -> boost::asio::awaitable<void> {
            auto& a = arrivals[std::to_string(generation) + ":" + id];
            const bool header = body && body->size() > 1 && (*body)[1] == 0;
            a.order += header ? 'V' : 'v';
            if (!header) {
                if (a.first_media == 0) a.first_media = monotonic_now();
                ++a.video;
                if (ts < a.last_video) ++a.backwards;
                a.last_video = ts;
            }
            co_return;
        };
        cb.on_audio = [this](const std::string& id, SharedBytes body, int64_t ts) -> boost::asio::awaitable<void> {
            auto& a = arrivals[std::to_string(generation) + ":" + id];
            const bool header = body && body->size() > 1 && (*body)[1] == 0;
            a.order += header ? 'A' : 'a';
            if (!header) {
                ++a.audio;
                if (ts < a.last_audio) ++a.backwards;
                a.last_audio = ts;
            }
            co_return;
        };
        cb.on_metadata = [this](const std::string& id, SharedBytes, int64_t) -> boost::asio::awaitable<void> {
            arrivals[std::to_string(generation) + ":" + id].order += 'M';
            co_return;
        };
        server = std::make_unique<rtmp::IngestServer>(config, cb);
        // The port of a server that just stopped can take a moment to be free again.
        for (int attempt = 0; attempt < 50; ++attempt) {
            bool bound = false;
            service.call([&]() -> boost::asio::awaitable<void> {
                try {
                    co_await server->start();
                    bound = true;
                } catch (const std::exception&) {
                }
            });
            if (bound) return;
            sleep_s(0.1);
        }
        ADD_FAILURE() << "destination port did not become free";
    }
    void close() {
        service.call([this]() -> boost::asio::awaitable<void> { co_await server->stop(); });
        sleep_s(0.2);
        service.on_loop([this] { server.reset(); });
    }
    std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(port) + "/live"; }

    Service& service;
    int port;
    int generation = 0;  // one per open(): sessions of a restarted server are told apart
    std::map<std::string, Arrival> arrivals;  // touched on the service loop only
    std::unique_ptr<rtmp::IngestServer> server;
};

void custom_mode(StreamController& c, const std::string& url, const std::string& key) {
    c._use_custom_rtmp = true;
    c._custom_rtmp_server = url;
    c._custom_stream_key = key;
}

class RoutingEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_peers()) TV_SKIP_WITHOUT_PEER("ffmpeg, ffprobe or nginx with the RTMP module missing");
    }
};

TEST_F(RoutingEndToEnd, CustomModeRelaysDecodableStream) {
    NginxRtmp nginx;
    ASSERT_TRUE(nginx.start());
    log::Capture cap;
    Service s([&](StreamController& c) { custom_mode(c, nginx.url("live"), "custom-secret-key"); });
    auto reader = record(nginx.url("live") + "/custom-secret-key", s.dir.file("out.flv"));
    ASSERT_TRUE(wait_for_player(nginx, "custom-secret-key"));
    auto encoder = publish(s.ingest_url("obs-secret-key"), 6);
    EXPECT_EQ(encoder->wait(40), 0);
    sleep_s(1.0);
    reader->stop(SIGINT, 3);
    EXPECT_GT(check_readback(s.dir.file("out.flv"), s.dir), 4.0);
    EXPECT_TRUE(cap.contains("orientation: horizontal)"));
    EXPECT_FALSE(cap.contains("custom-secret-key"));
    EXPECT_FALSE(cap.contains("obs-secret-key"));
}

TEST_F(RoutingEndToEnd, DirectModeUsesEncoderKeyOnIngestHost) {
    NginxRtmp nginx;
    ASSERT_TRUE(nginx.start());
    log::Capture cap;
    Service s([&](StreamController& c) { c._ingest_host_setting = "127.0.0.1:" + std::to_string(nginx.port()); });
    auto reader = record(nginx.url("app") + "/direct-secret-key", s.dir.file("out.flv"));
    ASSERT_TRUE(wait_for_player(nginx, "direct-secret-key"));
    auto encoder = publish(s.ingest_url("direct-secret-key"), 6);
    EXPECT_EQ(encoder->wait(40), 0);
    sleep_s(1.0);
    reader->stop(SIGINT, 3);
    EXPECT_GT(check_readback(s.dir.file("out.flv"), s.dir), 4.0);
    EXPECT_TRUE(cap.contains("is_twitch_direct=True"));
    EXPECT_FALSE(cap.contains("direct-secret-key"));
}

TEST_F(RoutingEndToEnd, DelayOfTwoSecondsHoldsMediaBack) {
    Service s;
    Destination dest(s);
    s.on_loop([&] {
        custom_mode(s.controller(), dest.url(), "k");
        s.controller()._change_delay(2000);
    });
    auto encoder = publish(s.ingest_url("key"), 6);
    // The encoder's first coded frame reaches our ingest...
    double first_in = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            return s.on_loop([&] {
                for (auto& stream : s.controller()._running_streams()) {
                    if (stream->buffer->stats().video.frames_received > 0) return true;
                }
                return false;
            });
        },
        20));
    first_in = monotonic_now();
    // ...and the destination's about two seconds later.
    double first_out = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            first_out = s.on_loop([&] {
                double t = 0;
                for (auto& [id, a] : dest.arrivals) t = t == 0 ? a.first_media : t;
                return t;
            });
            return first_out > 0;
        },
        10));
    // Not ahead of the delay; how close behind it is a benchmark figure.
    EXPECT_GE(first_out - first_in, 2.0 - 0.5);
    EXPECT_LT(first_out - first_in, 2.0 + 5.0);
    encoder->stop(SIGINT, 10);
}

TEST_F(RoutingEndToEnd, RaiseLowerAndSkipWhileStreaming) {
    NginxRtmp nginx;
    ASSERT_TRUE(nginx.start());
    Service s([&](StreamController& c) { custom_mode(c, nginx.url("live"), "k"); });
    auto reader = record(nginx.url("live") + "/k", s.dir.file("out.flv"));
    ASSERT_TRUE(wait_for_player(nginx, "k"));
    auto encoder = publish(s.ingest_url("obs"), 14);
    sleep_s(3);
    s.on_loop([&] { s.controller()._change_delay(2000); });
    // Delayed once two seconds are held (ffmpeg starts slowly on a busy machine).
    EXPECT_TRUE(s.wait_on_loop([&] { return s.controller()._mode == "delayed"; }, 30))
        << s.on_loop([&] { return s.controller()._mode; });
    s.on_loop([&] { s.controller()._change_delay(1000); });
    sleep_s(3);
    s.on_loop([&] { s.controller()._goto_live(); });
    EXPECT_EQ(encoder->wait(40), 0);
    sleep_s(1.0);
    reader->stop(SIGINT, 3);
    check_readback(s.dir.file("out.flv"), s.dir);
}

TEST_F(RoutingEndToEnd, TwoEncodersReachTwoSessions) {
    Service s;
    Destination dest(s);
    s.on_loop([&] { custom_mode(s.controller(), dest.url(), "k"); });
    auto landscape = publish(s.ingest_url("a"), 5, "640x360");
    auto portrait = publish(s.ingest_url("b"), 5, "360x640");
    // One session per canvas, on message streams 1 (landscape) and 2 (portrait).
    EXPECT_TRUE(wait_until(
        [&] {
            return s.on_loop([&] {
                std::set<uint32_t> ids;
                for (auto& stream : s.controller()._streams_with_relay()) ids.insert(stream->relay()->stream_id());
                return ids == std::set<uint32_t>{1, 2};
            });
        },
        15));
    EXPECT_EQ(landscape->wait(40), 0);
    EXPECT_EQ(portrait->wait(40), 0);
    const auto arrivals = s.on_loop([&] { return dest.arrivals; });
    ASSERT_EQ(arrivals.size(), 2u);
    for (auto& [id, a] : arrivals) {
        EXPECT_GT(a.video, 60u) << id;
        EXPECT_GT(a.audio, 60u) << id;
        // Metadata and both headers before any coded frame; timestamps never backwards.
        const std::string head = a.order.substr(0, a.order.find_first_of("va"));
        EXPECT_NE(head.find('M'), std::string::npos) << id << " " << head;
        EXPECT_NE(head.find('V'), std::string::npos) << id << " " << head;
        EXPECT_NE(head.find('A'), std::string::npos) << id << " " << head;
        EXPECT_EQ(a.backwards, 0u) << id;
    }

}

// Two encoders publish to one custom key: the destination refuses the second session, and the
// status shows that stream's failing relay, not only the one that forwards.
TEST_F(RoutingEndToEnd, StatusShowsTheWorstSessionOfTheStreams) {
    NginxRtmp nginx;
    ASSERT_TRUE(nginx.start());
    rtmp::RelayTiming timing;
    timing.reconnect_delays = {0.5, 0.5, 0.5, 0.5, 0.5};
    timing.retry_interval = 0.5;
    Service s([&](StreamController& c) { custom_mode(c, nginx.url("live"), "k"); }, timing);
    auto first = publish(s.ingest_url("a"), 12, "640x360");
    ASSERT_TRUE(wait_until([&] { return nginx.error_log().find("publish: name='k'") != std::string::npos; }, 15));
    auto second = publish(s.ingest_url("b"), 12, "640x360");
    const auto status = [&] { return s.on_loop([&] { return s.service()._api_status().body; }); };
    EXPECT_TRUE(wait_until(
        [&] {
            const auto st = status();
            return st["is_forwarding"] == false && st.contains("last_connection_error") &&
                   !st["last_connection_error"].is_null();
        },
        15))
        << status().dump();
    // The first stream still forwards meanwhile.
    EXPECT_TRUE(s.on_loop([&] {
        for (auto& stream : s.controller()._streams_with_relay()) {
            if (stream->relay()->is_connected()) return true;
        }
        return false;
    }));
    first->stop(SIGINT, 5);
    second->stop(SIGINT, 5);
}

TEST_F(RoutingEndToEnd, DestinationRestartResumesStream) {
    NginxRtmp nginx;
    ASSERT_TRUE(nginx.start());
    log::Capture cap;
    rtmp::RelayTiming timing;
    timing.reconnect_delays = {0.5, 1.0, 1.0, 1.0, 1.0};
    Service s([&](StreamController& c) { custom_mode(c, nginx.url("live"), "k"); }, timing);
    auto encoder = publish(s.ingest_url("obs"), 16);
    ASSERT_TRUE(wait_until([&] { return cap.contains("Forwarding enabled (stream: "); }, 30));
    sleep_s(2);
    nginx.kill();
    sleep_s(1.0);
    ASSERT_TRUE(nginx.start());
    auto reader = record(nginx.url("live") + "/k", s.dir.file("after.flv"));
    ASSERT_TRUE(wait_for_player(nginx, "k"));
    EXPECT_EQ(encoder->wait(40), 0);
    sleep_s(1.0);
    reader->stop(SIGINT, 3);
    EXPECT_TRUE(cap.contains("Successfully reconnected (stream: "));
    EXPECT_GT(check_readback(s.dir.file("after.flv"), s.dir, "640x360", 1.1), 5.0);
}

TEST_F(RoutingEndToEnd, EncoderLeavingDuringRenewalLeavesNoSession) {
    NginxRtmp nginx;
    ASSERT_TRUE(nginx.start());
    log::Capture cap;
    rtmp::RelayTiming timing;
    timing.reconnect_delays = {2.0, 2.0, 2.0, 2.0, 2.0};
    Service s([&](StreamController& c) { custom_mode(c, nginx.url("live"), "k"); }, timing);
    auto encoder = publish(s.ingest_url("obs"), 30);
    ASSERT_TRUE(wait_until([&] { return cap.contains("Forwarding enabled (stream: "); }, 20));
    sleep_s(2);
    nginx.kill();
    ASSERT_TRUE(wait_until([&] { return cap.contains("Twitch connection lost"); }, 30));
    encoder->stop(SIGKILL, 5);  // the encoder leaves while the renewal waits
    ASSERT_TRUE(nginx.start());
    // The renewal serves the stream's tail only (at most the delay plus 2 s after the leave):
    // renewed in that time, the session sends what it held and closes; otherwise it ends.
    EXPECT_TRUE(wait_until(
        [&] {
            return relays_gone(s) && (cap.contains("Successfully reconnected") ||
                                      cap.contains("INFO - Reconnection ended: the stream or the service stopped"));
        },
        30));
    const bool renewed = cap.contains("Successfully reconnected");
    EXPECT_NE(renewed, cap.contains("INFO - Reconnection ended: the stream or the service stopped (stream: "));
    // An encoder that left is no failure of the renewal.
    EXPECT_FALSE(cap.contains("Failed to reconnect after all attempts"));
    EXPECT_TRUE(s.on_loop([&] { return s.controller()._streams_with_relay().empty(); }));
    // nginx saw the session from before the kill and at most the one renewal.
    const std::string log = nginx.error_log();
    size_t publishes = 0;
    for (size_t p = log.find("publish: name='k'"); p != std::string::npos; p = log.find("publish: name='k'", p + 1)) ++publishes;
    EXPECT_LE(publishes, 2u) << log;
}

}  // namespace
}  // namespace tv::test
