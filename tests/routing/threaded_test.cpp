// Dispatch threads posting into the service loop while delays change: an in-process encoder
// (our relay client) publishes into the controller, our ingest server is the destination.
// Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <thread>

#include "routing/stream_controller.h"
#include "rtmp/ingest_server.h"
#include "support/support.h"

namespace tv::test {
namespace {

namespace asio = boost::asio;

// Metadata with a canvas size, both headers, then 30 video and ~43 audio frames a second.
asio::awaitable<void> publish(std::shared_ptr<rtmp::RelayForwarder> encoder, int frames) {
    if (!co_await encoder->connect()) co_return;
    routing::MetadataMap meta;
    meta.set("width", 640.0);
    meta.set("height", 360.0);
    co_await encoder->send_metadata(share(routing::encode_amf0_metadata(meta)));
    const Bytes video_header{0x17, 0x00, 0x01, 0x64, 0x00, 0x1F};
    const Bytes audio_header{0xAF, 0x00, 0x12, 0x10};
    co_await encoder->send_video(share(video_header), 0);
    co_await encoder->send_audio(share(audio_header), 0);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < frames; ++i) {
        timer.expires_after(std::chrono::milliseconds(33));
        co_await timer.async_wait(asio::use_awaitable);
        Bytes body(2000, 0x42);
        body[0] = i % 30 == 0 ? 0x17 : 0x27;
        body[1] = 0x01;
        co_await encoder->send_video(share(std::move(body)), i * 33);
        Bytes aac(300, 0x21);
        aac[0] = 0xAF;
        aac[1] = 0x01;
        co_await encoder->send_audio(share(std::move(aac)), i * 33);
    }
    co_await encoder->disconnect();
}

TEST(RoutingThreads, DispatchThreadsPostWhileDelaysChange) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::atomic<size_t> video{0}, audio{0};
    int64_t last_video = -1;
    size_t backwards = 0;

    rtmp::IngestConfig dest_cfg;
    dest_cfg.bind_port = free_port();
    rtmp::IngestCallbacks cb;
    cb.on_video = [&](const std::string&, SharedBytes body, int64_t ts) -> asio::awaitable<void> {
        if (body && body->size() > 1 && (*body)[1] == 1) {
            ++video;
            if (ts < last_video) ++backwards;
            last_video = ts;
        }
        co_return;
    };
    cb.on_audio = [&](const std::string&, SharedBytes, int64_t) -> asio::awaitable<void> {
        ++audio;
        co_return;
    };
    rtmp::IngestServer dest(dest_cfg, cb);

    routing::MediaConfig config;
    config.ingest_port = free_port();
    config.relay_timing.publish_reply_timeout_second = 0.3;
    auto c = std::make_unique<StreamController>(config);
    c->_use_custom_rtmp = true;
    c->_custom_rtmp_server = "rtmp://127.0.0.1:" + std::to_string(dest_cfg.bind_port) + "/live";
    c->_custom_stream_key = "k";
    c->_change_delay(300);

    std::thread loop([&] { io.run(); });
    auto on_loop = [&](auto op) {
        std::promise<void> done;
        asio::co_spawn(io, std::move(op), [&](std::exception_ptr) { done.set_value(); });
        done.get_future().wait();
    };
    on_loop(dest.start());
    on_loop(c->start());

    rtmp::RelayTiming timing;
    timing.publish_reply_timeout_second = 0.3;
    auto encoder = std::make_shared<rtmp::RelayForwarder>(
        "rtmp://127.0.0.1:" + std::to_string(config.ingest_port) + "/live", "obs", 1, timing);
    std::promise<void> published;
    asio::co_spawn(io, publish(encoder, 150), [&](std::exception_ptr) { published.set_value(); });

    // Delay changes from another thread, as the control service's handlers run them (posted).
    const int64_t delays[] = {1200, 600, 0, 400, 900};
    for (int64_t d : delays) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        asio::post(io, [&, d] { d == 0 ? c->_goto_live() : c->_change_delay(d); });
    }
    published.get_future().wait();
    // What the last delay still holds reaches the destination before the stop, however slow the
    // machine: until nothing more arrives for a second (at most 15 s).
    for (size_t seen = video.load(), waited = 0; waited < 15; ++waited) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (video.load() == seen) break;
        seen = video.load();
    }
    on_loop(c->stop());
    on_loop(dest.stop());
    work.reset();
    io.stop();
    loop.join();
    c.reset();

    EXPECT_GT(video.load(), 60u);
    EXPECT_GT(audio.load(), 60u);
    EXPECT_EQ(backwards, 0u);
}

}  // namespace
}  // namespace tv::test
