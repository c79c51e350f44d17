// A real encoder (ffmpeg) publishing to the ingest server over loopback.
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "rtmp/ingest_server.h"
#include "support/ffmpeg.h"
#include "support/support.h"

using namespace tv;
using namespace tv::rtmp;
namespace asio = boost::asio;
namespace ff = tv::test::ffmpeg;

namespace {

struct Received {
    uint8_t type;
    int64_t timestamp;
    SharedBytes body;
};

struct StreamRecord {
    std::vector<Received> media;
    std::vector<std::string> keys;
    int connects = 0;
    int disconnects = 0;
    uint64_t sent_at_key = 0;
    uint64_t sent_at_end = 0;
    std::optional<int64_t> width, height;
};

// An ingest server on its own loop thread, recording every callback per stream id.
class LiveServer {
public:
    LiveServer() {
        IngestConfig config;
        config.bind_port = 0;
        IngestCallbacks cb;
        auto media = [this](uint8_t type) {
            return [this, type](const std::string& id, SharedBytes body, int64_t ts) -> asio::awaitable<void> {
                std::lock_guard lock(mutex_);
                streams_[id].media.push_back({type, ts, std::move(body)});
                co_return;
            };
        };
        cb.on_video = media(9);
        cb.on_audio = media(8);
        cb.on_connect = [this](const std::string& id, std::shared_ptr<IngestConnectionView>) -> asio::awaitable<void> {
            std::lock_guard lock(mutex_);
            streams_[id].connects += 1;
            co_return;
        };
        cb.on_disconnect = [this](const std::string& id, std::shared_ptr<IngestConnectionView> c) -> asio::awaitable<void> {
            std::lock_guard lock(mutex_);
            auto& s = streams_[id];
            s.disconnects += 1;
            s.sent_at_end = c->stats().packets_sent;
            s.width = c->video_width();
            s.height = c->video_height();
            co_return;
        };
        cb.on_stream_key = [this](const std::string& id, const std::string& key) -> asio::awaitable<void> {
            std::lock_guard lock(mutex_);
            streams_[id].keys.push_back(key);
            for (const auto& c : server_->connections()) {
                if (c->stream_id() == id) streams_[id].sent_at_key = c->stats().packets_sent;
            }
            co_return;
        };
        server_ = std::make_unique<IngestServer>(config, cb);
        thread_ = std::thread([this] { io_.run(); });
        asio::co_spawn(io_, server_->start(), asio::use_future).get();
        port_ = asio::co_spawn(io_, [this]() -> asio::awaitable<uint16_t> { co_return server_->bound_port(); },
                               asio::use_future).get();
    }

    ~LiveServer() {
        stop();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    void stop() { asio::co_spawn(io_, server_->stop(), asio::use_future).get(); }

    std::string url(const std::string& key) const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + key; }

    std::map<std::string, StreamRecord> streams() {
        std::lock_guard lock(mutex_);
        return streams_;
    }

    // Waits until `pred(streams)` holds, up to `seconds`.
    bool wait_for(std::function<bool(const std::map<std::string, StreamRecord>&)> pred, double seconds = 20) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred(streams())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pred(streams());
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::unique_ptr<IngestServer> server_;
    std::thread thread_;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::map<std::string, StreamRecord> streams_;
};

bool all_disconnected(const std::map<std::string, StreamRecord>& s, size_t n) {
    if (s.size() < n) return false;
    for (const auto& [id, r] : s) {
        if (r.disconnects == 0) return false;
    }
    return true;
}

// Every audio and video tag of the file equals what the callbacks received, body and timestamp.
void expect_same_media(const StreamRecord& got, const std::string& flv_path, const char* label) {
    std::vector<ff::FlvTag> tags;
    for (auto& t : ff::read_flv(flv_path))
        if (t.type == 8 || t.type == 9) tags.push_back(std::move(t));
    ASSERT_GT(tags.size(), 50u) << label;
    ASSERT_EQ(got.media.size(), tags.size()) << label;
    size_t body_mismatch = 0, ts_mismatch = 0;
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(got.media[i].type, tags[i].type) << label << " message " << i;
        if (*got.media[i].body != tags[i].body) ++body_mismatch;
        if (got.media[i].timestamp != tags[i].timestamp) {
            if (ts_mismatch == 0)
                ADD_FAILURE() << label << ": first timestamp mismatch at message " << i << " (type "
                              << int(tags[i].type) << "): got " << got.media[i].timestamp << ", file "
                              << tags[i].timestamp;
            ++ts_mismatch;
        }
    }
    EXPECT_EQ(body_mismatch, 0u) << label;
    EXPECT_EQ(ts_mismatch, 0u) << label;
}

class IngestWithFfmpeg : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ff::available()) TV_SKIP_WITHOUT_PEER("ffmpeg not installed");
    }
    tv::test::TempDir dir;
};

}  // namespace

TEST_F(IngestWithFfmpeg, CallbacksMatchTheRecordedFile) {
    struct Case {
        const char* label;
        ff::Audio audio;
        std::optional<double> ts_offset;
    };
    const Case cases[] = {
        {"aac", ff::Audio::kAacSine, std::nullopt},
        {"silent aac (type-3 new messages)", ff::Audio::kAacSilent, std::nullopt},
        {"mp3 (type-3 new messages)", ff::Audio::kMp3Sine, std::nullopt},
        {"extended timestamps", ff::Audio::kAacSine, 20000.0},
    };
    for (const auto& c : cases) {
        LiveServer server;
        ff::PublishOptions o;
        o.url = server.url("testkey");
        o.record_path = dir.file("ref.flv");
        o.audio = c.audio;
        o.output_ts_offset = c.ts_offset;
        tv::test::Child encoder(ff::publish_argv(o), dir.file("ffmpeg.log"));
        EXPECT_EQ(encoder.wait(60), 0) << c.label << "\n" << tv::test::read_file(dir.file("ffmpeg.log"));
        ASSERT_TRUE(server.wait_for([](const auto& s) { return all_disconnected(s, 1); })) << c.label;
        auto streams = server.streams();
        ASSERT_EQ(streams.size(), 1u) << c.label;
        const StreamRecord& r = streams.begin()->second;
        EXPECT_EQ(r.connects, 1) << c.label;
        EXPECT_EQ(r.disconnects, 1) << c.label;
        EXPECT_EQ(r.keys, std::vector<std::string>{"testkey"}) << c.label;
        EXPECT_EQ(r.sent_at_end - r.sent_at_key, 2u) << c.label << ": Stream Begin and Publish.Start after the key";
        EXPECT_EQ(r.width, 640) << c.label;
        EXPECT_EQ(r.height, 360) << c.label;
        expect_same_media(r, o.record_path, c.label);
        if (c.ts_offset) {
            EXPECT_GE(r.media.back().timestamp, 20000000) << c.label;
        }
    }
}

TEST_F(IngestWithFfmpeg, TwoPublishersAtOnce) {
    LiveServer server;
    ff::PublishOptions a, b;
    a.url = server.url("alpha");
    b.url = server.url("beta");
    a.realtime = b.realtime = true;
    a.seconds = b.seconds = 2;
    b.width = 360;
    b.height = 640;
    tv::test::Child ea(ff::publish_argv(a), dir.file("a.log")), eb(ff::publish_argv(b), dir.file("b.log"));
    EXPECT_EQ(ea.wait(60), 0) << tv::test::read_file(dir.file("a.log"));
    EXPECT_EQ(eb.wait(60), 0) << tv::test::read_file(dir.file("b.log"));
    ASSERT_TRUE(server.wait_for([](const auto& s) { return all_disconnected(s, 2); }));
    auto streams = server.streams();
    ASSERT_EQ(streams.size(), 2u);
    std::map<std::string, std::string> id_by_key;
    for (const auto& [id, r] : streams) {
        ASSERT_EQ(r.keys.size(), 1u);
        id_by_key[r.keys[0]] = id;
        EXPECT_EQ(r.disconnects, 1);
        EXPECT_GT(r.media.size(), 50u);
    }
    ASSERT_EQ(id_by_key.size(), 2u);
    EXPECT_NE(id_by_key["alpha"], id_by_key["beta"]);
    EXPECT_EQ(streams[id_by_key["beta"]].width, 360);
    EXPECT_EQ(streams[id_by_key["beta"]].height, 640);
    for (const auto& [key, id] : id_by_key) EXPECT_TRUE(id == "stream_1" || id == "stream_2") << id;
}

TEST_F(IngestWithFfmpeg, StopDisconnectsEachPublisherOnce) {
    tv::log::Capture logs;
    LiveServer server;
    ff::PublishOptions o;
    o.url = server.url("stopme");
    o.realtime = true;
    o.seconds = 30;
    tv::test::Child encoder(ff::publish_argv(o), dir.file("ffmpeg.log"));
    ASSERT_TRUE(server.wait_for([](const auto& s) { return !s.empty() && s.begin()->second.media.size() > 30; }));
    server.stop();
    ASSERT_TRUE(server.wait_for([](const auto& s) { return all_disconnected(s, 1); }, 30));
    EXPECT_NE(encoder.wait(30), -1) << "the encoder notices the closed connection";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto streams = server.streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams.begin()->second.disconnects, 1);
    EXPECT_TRUE(logs.contains("RTMP server stopped"));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("stopme"), std::string::npos) << line;
}
