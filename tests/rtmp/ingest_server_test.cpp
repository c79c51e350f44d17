#include "rtmp/ingest_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "rtmp/protocol.h"
#include "rtmp/rtmp_client.h"
#include "rtmp/test_bytes.h"

using namespace tv;
using namespace tv::rtmp;
using namespace tv::test;

namespace {

class ServerHarness {
public:
    ServerHarness() {
        config.bind_port = 0;
        callbacks.on_connect = [this](const std::string& id, std::shared_ptr<IngestConnectionView> c) -> asio::awaitable<void> {
            events.push_back("connect:" + id);
            registered_at_connect = false;
            for (const auto& r : server->connections()) registered_at_connect |= (r == c);
            co_return;
        };
        callbacks.on_disconnect = [this](const std::string& id, std::shared_ptr<IngestConnectionView> c) -> asio::awaitable<void> {
            events.push_back(std::string(stopped ? "disconnect-after-stop:" : "disconnect:") + id);
            for (const auto& r : server->connections()) EXPECT_NE(r, c) << "left the registry before the callback";
            co_return;
        };
        callbacks.on_video = [this](const std::string& id, SharedBytes, int64_t) -> asio::awaitable<void> {
            events.push_back("video:" + id);
            co_return;
        };
    }

    void make() { server = std::make_unique<IngestServer>(config, callbacks); }

    // Runs `body` on the loop (15 s at most).
    void run(std::function<asio::awaitable<void>()> body) {
        if (!server) make();
        bool done = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            try {
                co_await body();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "test body failed: " << e.what();
            }
            done = true;
        }, asio::detached);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(done) << "timed out";
    }

    asio::awaitable<void> sleep(std::chrono::milliseconds d) {
        asio::steady_timer t(io, d);
        co_await t.async_wait(asio::use_awaitable);
    }

    // Waits until `pred` holds (up to 5 s).
    asio::awaitable<void> until(std::function<bool()> pred) {
        for (int i = 0; i < 500 && !pred(); ++i) co_await sleep(std::chrono::milliseconds(10));
        EXPECT_TRUE(pred()) << ::testing::PrintToString(events);
    }

    size_t count(const std::string& e) const { return static_cast<size_t>(std::count(events.begin(), events.end(), e)); }

    asio::io_context io;
    IngestConfig config;
    IngestCallbacks callbacks;
    std::unique_ptr<IngestServer> server;
    std::vector<std::string> events;
    bool stopped = false;
    bool registered_at_connect = false;
    tv::log::Capture logs;
};

}  // namespace

TEST(IngestServer, StreamIdsStopAndRestart) {
    ServerHarness h;
    h.run([&]() -> asio::awaitable<void> {
        co_await h.server->start();
        const uint16_t port = h.server->bound_port();
        EXPECT_NE(port, 0);
        EXPECT_TRUE(h.server->is_running());
        RtmpTestClient a(h.io.get_executor()), b(h.io.get_executor());
        co_await a.connect(port);
        co_await a.handshake();
        co_await b.connect(port);
        co_await b.handshake();
        co_await h.until([&] { return h.events.size() == 2; });
        EXPECT_EQ(h.events, (std::vector<std::string>{"connect:stream_1", "connect:stream_2"}));
        EXPECT_TRUE(h.registered_at_connect);
        EXPECT_EQ(h.server->connections().size(), 2u);
        EXPECT_EQ(h.server->connections()[0]->stream_id(), "stream_1");

        co_await h.server->stop();
        h.stopped = true;
        EXPECT_FALSE(h.server->is_connected());
        EXPECT_TRUE(h.server->connections().empty());
        EXPECT_FALSE(h.server->is_running());
        {
            const bool a_closed = co_await a.closed_by_server();
            const bool b_closed = co_await b.closed_by_server();
            EXPECT_TRUE(a_closed && b_closed);
        }
        co_await h.until([&] { return h.events.size() == 4; });

        h.stopped = false;
        co_await h.server->start();
        RtmpTestClient c(h.io.get_executor());
        co_await c.connect(h.server->bound_port());
        co_await c.handshake();
        co_await h.until([&] { return h.count("connect:stream_3") == 1; });
        c.close();
        co_await h.until([&] { return h.count("disconnect:stream_3") == 1; });
        co_await h.server->stop();
        co_await h.sleep(std::chrono::milliseconds(50));
    });
    EXPECT_EQ(h.count("disconnect-after-stop:stream_1"), 1u);
    EXPECT_EQ(h.count("disconnect-after-stop:stream_2"), 1u);
    EXPECT_EQ(h.count("disconnect:stream_3"), 1u);
    EXPECT_EQ(h.events.size(), 6u);
    EXPECT_EQ(h.logs.matching("RTMP server started on rtmp://127.0.0.1:0/live").size(), 2u);
    EXPECT_EQ(h.logs.matching("RTMP server stopped").size(), 2u);
}

TEST(IngestServer, FailedHandshakeAndStats) {
    ServerHarness h;
    h.run([&]() -> asio::awaitable<void> {
        ConnectionStats before = h.server->stats();
        EXPECT_EQ(before.packets_received, 0u);
        EXPECT_FALSE(before.start_time.has_value());
        EXPECT_FALSE(before.client_ip.has_value());
        EXPECT_FALSE(before.is_connected);

        co_await h.server->start();
        const uint16_t port = h.server->bound_port();
        {
            RtmpTestClient bad(h.io.get_executor());
            co_await bad.connect(port);
            co_await bad.send(hex("03 00 00"));
            co_await h.until([&] { return h.server->is_connected(); });
            bad.close();
            co_await h.until([&] { return h.count("disconnect:stream_1") == 1; });
        }
        EXPECT_EQ(h.count("connect:stream_1"), 0u);
        EXPECT_FALSE(h.server->is_connected());

        RtmpTestClient a(h.io.get_executor()), b(h.io.get_executor());
        co_await a.connect(port);
        co_await a.handshake();
        const Bytes frame = hex("17 01 02 03");
        for (int i = 0; i < 3; ++i) co_await a.send_message(MSG_VIDEO, frame, 0, 6, 1);
        co_await b.connect(port);
        co_await b.handshake();
        co_await b.send_message(MSG_VIDEO, frame, 0, 6, 1);
        co_await h.until([&] { return h.count("video:stream_3") == 1 && h.count("video:stream_2") == 3; });

        ConnectionStats s = h.server->stats();
        EXPECT_EQ(s.packets_received, 4u);
        EXPECT_EQ(s.bytes_received, 16u);
        EXPECT_EQ(s.video_frames, 4u);
        EXPECT_TRUE(s.is_connected);
        EXPECT_TRUE(s.start_time.has_value());
        EXPECT_EQ(s.client_ip, h.server->connections()[1]->stats().client_ip) << "the latest connect";

        a.close();
        co_await h.until([&] { return h.count("disconnect:stream_2") == 1; });
        s = h.server->stats();
        EXPECT_EQ(s.packets_received, 4u) << "ended connections' packets stay";
        EXPECT_EQ(s.video_frames, 1u) << "their frames do not";
        b.close();
        co_await h.until([&] { return !h.server->is_connected(); });
        s = h.server->stats();
        EXPECT_EQ(s.packets_received, 4u);
        EXPECT_FALSE(s.is_connected);
        EXPECT_TRUE(s.client_ip.has_value());

        // The next accepted connection starts the totals afresh, before its handshake.
        RtmpTestClient c(h.io.get_executor());
        co_await c.connect(port);
        co_await h.until([&] { return h.server->is_connected(); });
        s = h.server->stats();
        EXPECT_EQ(s.packets_received, 0u);
        EXPECT_FALSE(s.client_ip.has_value());
        co_await h.server->stop();
        co_await h.until([&] { return h.count("disconnect:stream_4") == 1; });
    });
}

TEST(IngestServer, StartOnATakenPortFailsQuietly) {
    ServerHarness h;
    h.run([&]() -> asio::awaitable<void> {
        co_await h.server->stop();  // before any start: only the line
        co_await h.server->start();
        IngestConfig second = h.config;
        second.bind_port = h.server->bound_port();
        IngestServer other(second, {});
        h.logs.clear();
        bool threw = false;
        try {
            co_await other.start();
        } catch (const boost::system::system_error&) {
            threw = true;
        }
        EXPECT_TRUE(threw);
        EXPECT_FALSE(other.is_running());
        EXPECT_TRUE(h.logs.lines().empty());
        co_await h.server->stop();
    });
}

TEST(IngestServer, BadEncodersDoNotDisturbOthers) {
    ServerHarness h;
    h.run([&]() -> asio::awaitable<void> {
        co_await h.server->start();
        const uint16_t port = h.server->bound_port();

        // A declared 16 MiB message of which only a little ever arrives.
        RtmpTestClient stuck(h.io.get_executor());
        co_await stuck.connect(port);
        co_await stuck.handshake();
        Bytes head = hex("06 000000 ffffff 09 01000000");
        head.insert(head.end(), 128, 0x33);
        co_await stuck.send(head);

        // Garbage right after the handshake (seeded, so the same every run).
        RtmpTestClient garbage(h.io.get_executor());
        co_await garbage.connect(port);
        co_await garbage.handshake();
        Bytes noise(256 * 1024);
        uint32_t x = 12345;
        for (auto& b : noise) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 16);
        }
        try {
            co_await garbage.send(noise);
        } catch (const boost::system::system_error&) {
        }
        {
            const bool closed = co_await garbage.closed_by_server();
            EXPECT_TRUE(closed);
        }

        // A well-behaved encoder is served meanwhile.
        RtmpTestClient good(h.io.get_executor());
        co_await good.connect(port);
        co_await good.handshake();
        const Bytes connect = command_body({"connect", 1, amf0::Object{}});
        co_await good.send_message(MSG_COMMAND_AMF0, connect);
        rtmp::Message m;
        for (int i = 0; i < 5; ++i) m = co_await good.next_message();
        EXPECT_EQ(m.header.msg_type, MSG_COMMAND_AMF0);
        for (const auto& c : h.server->connections()) {
            if (c->stream_id() == "stream_1") {
                EXPECT_EQ(c->stats().packets_received, 0u);
            }
        }
        co_await h.server->stop();
        co_await h.until([&] { return h.events.size() >= 5; });
    });
    EXPECT_TRUE(h.logs.contains("Closing connection at chunk")) << "the garbage connection is closed with a clear line";
}
