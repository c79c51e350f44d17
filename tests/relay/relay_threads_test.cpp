// Status read from other threads while the loop runs a session, and abandon() from another
// thread ending a reconnection run (also built under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "relay/relay_test_util.h"

namespace tv::rtmp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RelayThreads, StatusReadsAndAbandonFromAnotherThread) {
    asio::io_context io;
    test::Peer peer(io);
    RelayTiming timing = test::fast_timing();
    timing.reconnect_delays = {0.3, 0.3, 0.3, 0.3, 0.3};
    auto relay = std::make_shared<RelayForwarder>(peer.url(), "threadkey", 1, timing);

    std::atomic<bool> done{false};
    std::atomic<int> connected_seen{0};
    bool connect_ok = false, reconnect_ok = true;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await peer.accept();
        co_await test::serve_setup(peer);
        co_await peer.read_to_eof();
    }, [](std::exception_ptr) {});
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        connect_ok = co_await relay->connect();
        const SharedBytes frame = share(Bytes(2000, 7));
        for (int i = 0; i < 50; ++i) co_await relay->send_video(frame, i * 33);
        co_await relay->disconnect();
        peer.acceptor().close();  // the next attempts are refused
        reconnect_ok = co_await relay->reconnect();
        done = true;
    }, [&](std::exception_ptr) { done = true; });

    std::thread loop([&] { io.run(); });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool abandoned = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        if (relay->is_connected()) ++connected_seen;
        (void)relay->reconnect_attempts();
        (void)relay->last_connection_error();
        if (!abandoned && relay->is_reconnecting()) {
            relay->abandon();
            abandoned = true;
        }
        std::this_thread::sleep_for(1ms);
    }
    if (!done) io.stop();
    loop.join();

    EXPECT_TRUE(done);
    EXPECT_TRUE(connect_ok);
    EXPECT_TRUE(abandoned);
    EXPECT_FALSE(reconnect_ok);
    EXPECT_FALSE(relay->is_reconnecting());
    EXPECT_LE(relay->reconnect_attempts(), 1);  // the run ended during its first pause
}

}  // namespace
}  // namespace tv::rtmp
