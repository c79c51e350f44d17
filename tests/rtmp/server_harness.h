// An ingest server on a loop of the test's own, recording its callbacks as events.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "rtmp/ingest_server.h"

namespace tv::test {

namespace asio = boost::asio;
using rtmp::IngestCallbacks;
using rtmp::IngestConfig;
using rtmp::IngestConnectionView;
using rtmp::IngestServer;

// Callbacks capture this and append to events, so a test reads back what happened as strings in
// order. make() hands config and callbacks to the server; change them before the first run(),
// which calls make() if no server exists yet.
class ServerHarness {
public:
    ServerHarness() {
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        config.bind_port = 0;
        callbacks.on_connect = [this](const std::string& id, std::shared_ptr<IngestConnectionView> c) -> asio::awaitable<void> {
            events.push_back("connect:" + id);
            registered_at_connect = false;
            // Starts from false for each connection and turns true if one registry entry is the
            // very object passed in, so the flag describes the latest connect.
            for (const auto& r : server->connections()) registered_at_connect |= (r == c);
            co_return;
        };
        callbacks.on_disconnect = [this](const std::string& id, std::shared_ptr<IngestConnectionView> c) -> asio::awaitable<void> {
            // The test sets stopped itself; the prefix then tells a callback that ran after that
            // moment from an earlier one.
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

    // Runs `body` on the loop (`limit` at most).
    void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = std::chrono::seconds(15)) {
        if (!server) make();
        bool done = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            // With detached nobody receives an exception, so it becomes a test failure here. done
            // is set after the catch, which ends the loop for a failed body too.
            try {
                co_await body();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "test body failed: " << e.what();
            }
            done = true;
        }, asio::detached);
        // The loop runs in slices of at most 50 ms, so the deadline is looked at again even when
        // no handler is ready.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(done) << "timed out";
    }

    asio::awaitable<void> sleep(std::chrono::milliseconds d) {
        asio::steady_timer t(io, d);
        co_await t.async_wait(asio::use_awaitable);
    }

    // Waits until `pred` holds (up to 5 s).
    asio::awaitable<void> until(std::function<bool()> pred) {
        // The condition is tested before the first sleep, so one that already holds costs no wait;
        // 500 sleeps of 10 ms give the 5 s.
        for (int i = 0; i < 500 && !pred(); ++i) co_await sleep(std::chrono::milliseconds(10));
        EXPECT_TRUE(pred()) << ::testing::PrintToString(events);
    }

    size_t count(const std::string& e) const { return static_cast<size_t>(std::count(events.begin(), events.end(), e)); }

    // Declared before server, so it is destroyed after it.
    asio::io_context io;
    IngestConfig config;
    IngestCallbacks callbacks;
    std::unique_ptr<IngestServer> server;
    std::vector<std::string> events;
    bool stopped = false;
    bool registered_at_connect = false;
    tv::log::Capture logs;
};


}  // namespace tv::test
