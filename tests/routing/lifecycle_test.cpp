// A stream's life in the controller: nothing held before the encoder publishes, nothing left
// after it leaves, status that counts only the streams that run, and the service's start and
// stop taking turns.
#include <boost/asio/ip/tcp.hpp>

#include "common/clock.h"
#include "common/log.h"
#include "platform/threads.h"
#include "controller_fixture.h"
#include "routing/amf0_metadata.h"
#include "stream_tables.h"
#include "support/process_view.h"

namespace tv::test {
namespace {

using Lifecycle = ControllerFixture;

size_t thread_count() { return thread_names().size(); }

// Polls `pred` (which may read the controller: the loop is this thread) for up to `timeout_s`,
// running the loop meanwhile: the buffers may time their releases on it.
template <class P>
bool eventually(boost::asio::io_context& io, P pred, double timeout_s = 5.0) {
    const double end = monotonic_now() + timeout_s;
    while (!pred()) {
        if (monotonic_now() > end) return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool port_free(int port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(boost::asio::ip::tcp::v4(), ec);
    a.bind({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    return !ec;
}

TEST_F(Lifecycle, HandshakeAloneHoldsNoBufferNoThreadAndNoStatus) {
    make();
    const size_t threads = thread_count();
    for (int i = 1; i <= 20; ++i) handshake("stream_" + std::to_string(i));
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(total_entries(per_stream_entries(*c)), 0u) << describe_entries(per_stream_entries(*c));
    const ordered_json s = service->_api_status().body;
    EXPECT_EQ(s["is_connected"], false);
    EXPECT_EQ(s["mode"], "disconnected");
    EXPECT_EQ(s["active_streams"], 0);
    EXPECT_TRUE(s["start_time"].is_null());

    // Media before a publish is not held either.
    run(c->_recv_video("stream_1", bytes({0x17, 0x01, 1, 2}), 0));
    EXPECT_TRUE(c->_running_streams().empty());

    publish("stream_3");
    // The stream's dispatch thread, where the loop does not time its releases.
    EXPECT_EQ(thread_count(), threads + (platform::loop_timers_are_precise() ? 0 : 1));
    EXPECT_TRUE(c->_stream_buffer("stream_3")->is_running());
    EXPECT_EQ(service->_api_status().body["is_connected"], true);
    for (int i = 1; i <= 20; ++i) disconnect("stream_" + std::to_string(i));
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(total_entries(per_stream_entries(*c)), 0u) << describe_entries(per_stream_entries(*c));
}

TEST_F(Lifecycle, EndedStreamLeavesNothingBehind) {
    make();
    c->_change_delay(60000);  // held, not released
    connect("stream_1");
    routing::MetadataMap meta;
    meta.set("width", 640.0);
    meta.set("height", 360.0);
    run(c->_on_meta_received("stream_1", share(routing::encode_amf0_metadata(meta)), 0));
    run(c->_recv_video("stream_1", bytes({0x17, 0x00, 1, 2}), 0));
    run(c->_recv_video("stream_1", bytes({0x17, 0x01, 1, 2}), 0));
    run(c->_recv_audio("stream_1", bytes({0xAF, 0x00, 0x12, 0x10}), 0));
    run(c->_recv_audio("stream_1", bytes({0x95, 0x00, 0x6D, 0x70, 0x34, 0x61, 0x00, 0x12, 0x10}), 0));
    auto stream = c->_stream("stream_1");
    stream->timeline.restart(wall_now());
    stream->timeline.rebase(true, 40, wall_now());
    ASSERT_TRUE(stream->transition(routing::StreamState::opening));
    ASSERT_TRUE(stream->transition(routing::StreamState::live));
    const auto held = per_stream_entries(*c);
    for (const char* part : {"streams", "buffer", "stored metadata", "stored video header",
                             "stored audio header", "stored enhanced audio header", "timeline", "media seen",
                             "session gate open"}) {
        EXPECT_EQ(held.at(part), 1u) << part;
    }
    stream.reset();

    disconnect("stream_1");
    EXPECT_EQ(total_entries(per_stream_entries(*c)), 0u) << describe_entries(per_stream_entries(*c));
}

// The status counts the buffers of running streams only: a delay change reaches neither an
// ended stream's buffer nor a stream waiting for the direct mode's slot, so the build-up of the
// running stream ends and says so.
TEST_F(Lifecycle, StatusEndsTheBuildUpOfTheRunningStream) {
    struct Case {
        const char* name;
        bool custom;
        std::vector<std::string> connects;     // handshake and publish, in order
        std::vector<std::string> disconnects;  // after a build-up to 60 s began
        size_t running;
    };
    const Case cases[] = {
        {"encoder left while a delay was built up", true, {"stream_1", "stream_2"}, {"stream_1"}, 1},
        {"direct mode with two encoders", false, {"stream_1", "stream_2"}, {}, 1},
        {"direct mode, the holder left during a build-up", false, {"stream_1", "stream_2"}, {"stream_1"}, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        make();
        c->_use_custom_rtmp = k.custom;
        for (const auto& id : k.connects) connect(id);
        c->_change_delay(60000);
        for (const auto& id : k.disconnects) disconnect(id);
        EXPECT_EQ(c->_running_streams().size(), k.running);

        c->_change_delay(300);  // a shorter delay: an instant decrease for the running stream
        c->_change_delay(600);  // and a build-up of 300 ms
        ordered_json s = service->_api_status().body;
        EXPECT_EQ(s["is_building"], true);
        EXPECT_EQ(s["overlay_mode"], "building_delay");
        EXPECT_TRUE(eventually(io, [&] { return service->_api_status().body["is_building"] == false; }))
            << service->_api_status().body.dump();
        s = service->_api_status().body;
        EXPECT_EQ(s["overlay_mode"], "delayed");
        EXPECT_EQ(s["active_streams"], k.running);
        for (auto& s : c->_running_streams()) s->buffer->stop();
        end();
    }
}

TEST_F(Lifecycle, BufferStopLoggedOnceAtShutDown) {
    make();
    log::Capture cap;
    connect("stream_1");
    connect("stream_2");
    run(c->stop());
    // The ingest's stop ends both connections; their disconnects follow the service's stop.
    disconnect("stream_1");
    disconnect("stream_2");
    end();
    EXPECT_EQ(cap.matching("MediaSyncBuffer stopped").size(), 2u);
    EXPECT_EQ(cap.matching("DelayQueue stopped").size(), 4u);
}

TEST_F(Lifecycle, StartAndStopTakeTurns) {
    make();
    log::Capture cap;
    // Both asked for in one turn of the loop: the stop comes while the start resolves its
    // address, and must find the ingest bound, then close it.
    int done = 0;
    auto count = [&](std::exception_ptr) { ++done; };
    boost::asio::co_spawn(io, c->start(), count);
    boost::asio::co_spawn(io, c->stop(), count);
    io.restart();
    while (done < 2) io.run_one();
    EXPECT_FALSE(c->_running);
    EXPECT_FALSE(c->_ingest_server->is_running());
    EXPECT_TRUE(port_free(c->ingest_port));

    // Start, stop, start: the last start listens, and a stop can still close it.
    done = 0;
    boost::asio::co_spawn(io, c->start(), count);
    boost::asio::co_spawn(io, c->stop(), count);
    boost::asio::co_spawn(io, c->start(), count);
    while (done < 3) io.run_one();
    EXPECT_TRUE(c->_running);
    EXPECT_TRUE(c->_ingest_server->is_running());
    EXPECT_FALSE(port_free(c->ingest_port));
    run(c->stop());
    EXPECT_TRUE(port_free(c->ingest_port));
    EXPECT_EQ(cap.matching("RTMP server started on").size(), 3u);
    EXPECT_EQ(cap.matching("Tarrowvane server stopped").size(), 3u);
}

}  // namespace
}  // namespace tv::test
