// Hostile local peers against the whole service while a real encoder (ffmpeg) publishes through
// it to a real destination (nginx): crowds of connections that hold the ingest's places, squatters
// on the unfinished-message budget, message floods, oversized settings and a settings write that
// fails. In every case the encoder's frames reach nginx.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "control/http_client.h"
#include "support/running_service.h"
#include "platform/descriptors.h"
#include "support/ffmpeg.h"
#include "support/loopback.h"
#include "support/nginx.h"
#include "support/support.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Connections opened before the encoder and held: silent, or silent after their handshake;
// with `reopen`, one that the service closes is opened again at once, for as long as it lives.
class Crowd {
public:
    Crowd(int port, size_t count, bool handshakes, bool reopen) : port_(port), handshakes_(handshakes) {
        for (size_t i = 0; i < count; ++i) fds_.push_back(open_one());
        if (reopen) thread_ = std::thread([this] { churn(); });
    }
    ~Crowd() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    uint64_t reopened() const { return reopened_; }

private:
    int open_one() { return handshakes_ ? test::rtmp_handshake_only(port_) : test::loopback_connect(port_); }
    void churn() {
        while (!stop_) {
            bool any = false;
            for (int& fd : fds_) {
                if (stop_) break;
                if (fd >= 0 && !test::closed_by_peer(fd)) continue;
                if (fd >= 0) ::close(fd);
                fd = open_one();
                ++reopened_;
                any = true;
            }
            if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    int port_;
    bool handshakes_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> reopened_{0};
    std::thread thread_;
};

// Connections opened at a steady rate that each send the first two bytes of a handshake and
// nothing more; each is held until the service closes it.
class HandshakeChurn {
public:
    HandshakeChurn(int port, int per_second) : thread_([this, port, per_second] { run(port, per_second); }) {}
    ~HandshakeChurn() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }

private:
    void run(int port, int per_second) {
        const auto step = std::chrono::microseconds(1000000 / per_second);
        auto next = Clock::now();
        while (!stop_) {
            std::erase_if(fds_, [](int fd) { return test::closed_by_peer(fd) && ::close(fd) == 0; });
            const int fd = test::loopback_connect(port);
            if (fd >= 0) {
                test::send_all(fd, std::string_view("\x03\x00", 2));
                fds_.push_back(fd);
            }
            next += step;
            std::this_thread::sleep_until(next);
        }
    }

    std::atomic<bool> stop_{false};
    std::vector<int> fds_;
    std::thread thread_;
};

// publish(5, null, name) on message stream 1, chunk stream 3.
Bytes publish_command(const std::string& name) {
    Bytes body = {0x02, 0, 7, 'p', 'u', 'b', 'l', 'i', 's', 'h', 0x00, 0x40, 0x14, 0, 0, 0, 0, 0, 0, 0x05, 0x02, 0,
                  static_cast<uint8_t>(name.size())};
    body.insert(body.end(), name.begin(), name.end());
    const uint8_t header[] = {0x03, 0, 0, 0, 0, 0, static_cast<uint8_t>(body.size()), 0x14, 1, 0, 0, 0};
    Bytes wire(std::size(header) + body.size());
    std::copy(std::begin(header), std::end(header), wire.begin());
    std::copy(body.begin(), body.end(), wire.begin() + std::size(header));
    return wire;
}

// Publishers that each send a 3-byte audio message every 3 s and nothing else.
class Tricklers {
public:
    Tricklers(int port, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const int fd = test::rtmp_handshake_only(port);
            if (fd >= 0 && test::send_all(fd, publish_command("trickle" + std::to_string(i)))) fds_.push_back(fd);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Tricklers() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    size_t publishing() const { return fds_.size(); }

private:
    void run() {
        const Bytes audio = {0x04, 0, 0, 0, 0, 0, 3, 0x08, 1, 0, 0, 0, 0xaf, 0x01, 0x00};
        while (!stop_) {
            for (int fd : fds_) test::send_all(fd, audio);
            for (int i = 0; i < 30 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::atomic<bool> stop_{false};
    std::vector<int> fds_;
    std::thread thread_;
};

// Waits until the service has closed `fd` (up to `timeout_s`).
bool closed_by_service(int fd, double timeout_s = 10.0) {
    return test::wait_until([fd] { return test::closed_by_peer(fd); }, timeout_s);
}

// Complete video tags (sequence headers left out) of an FLV file still being written.
size_t video_frames(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 13 || b[0] != 'F') return 0;
    size_t pos = 13, frames = 0;
    while (pos + 11 <= b.size()) {
        const size_t size = (size_t{b[pos + 1]} << 16) | (size_t{b[pos + 2]} << 8) | b[pos + 3];
        if (pos + 11 + size + 4 > b.size()) break;
        if (b[pos] == 9 && size >= 2 && !(b[pos + 11] == 0x17 && b[pos + 12] == 0)) ++frames;
        pos += 11 + size + 4;
    }
    return frames;
}

class HostilePeers : public ::testing::Test {
protected:
    static constexpr const char* kKey = "hostile_case";

    void SetUp() override {
        if (!test::NginxRtmp::available() || !test::ffmpeg::available())
            TV_SKIP_WITHOUT_PEER("nginx with its RTMP module and ffmpeg are needed");
        platform::raise_descriptor_limit();
        test::NginxRtmp::Options o;
        o.app_directives = "record all; record_path " + dir.path() + "; record_unique off;";
        nginx = std::make_unique<test::NginxRtmp>(o);
        ASSERT_TRUE(nginx->start());
        fs::create_directories(dir.path() + "/web");
    }

    std::string settings_dir() const { return dir.path() + "/settings"; }
    std::string settings_file() const { return settings_dir() + "/tarrowvane_config.json"; }
    std::string recording() const { return dir.file(std::string(kKey) + ".flv"); }

    // The service, its destination nginx (unless the settings file already names it).
    void start_service(bool set_destination = true) {
        svc = std::make_unique<test::RunningService>(settings_dir(), dir.path() + "/web");
        ASSERT_TRUE(svc->ready()) << svc->failure();
        web = svc->web_port();
        if (!set_destination) return;
        const auto r = test::post(web, "/api/forward_target",
                                  ordered_json{{"use_custom_rtmp", true}, {"custom_server", nginx->url("live")},
                                               {"custom_stream_key", kKey}}
                                      .dump());
        ASSERT_EQ(r.status, 200) << r.body;
    }

    void start_encoder() {
        test::ffmpeg::PublishOptions o;
        o.url = "rtmp://127.0.0.1:" + std::to_string(svc->ingest_port()) + "/live/encoder_key";
        o.seconds = 30;
        o.width = 320;
        o.height = 180;
        o.realtime = true;
        encoder = std::make_unique<test::Child>(test::ffmpeg::publish_argv(o), dir.file("encoder.log"));
    }

    // Waits until nginx has recorded `more` video frames beyond `from`; the count reached.
    size_t frames_reach_nginx(size_t from, size_t more, double timeout_s = 25.0) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
        size_t n = video_frames(recording());
        while (n < from + more && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            n = video_frames(recording());
        }
        EXPECT_GE(n, from + more) << "encoder: " << test::read_file(dir.file("encoder.log"));
        return n;
    }

    ordered_json status() { return ordered_json::parse(test::get(web, "/api/status", 10.0).body); }

    size_t log_bytes() const {
        size_t n = 0;
        for (const auto& line : logs.lines()) n += line.size() + 1;
        return n;
    }

    log::Capture logs;
    test::TempDir dir;
    std::unique_ptr<test::NginxRtmp> nginx;
    std::unique_ptr<test::RunningService> svc;
    std::unique_ptr<test::Child> encoder;
    int web = 0;
};

TEST_F(HostilePeers, CrowdsOpenedFirstNeverKeepTheEncoderOut) {
    struct Case {
        const char* label;
        size_t count;
        bool handshakes;
        bool reopen;
    } cases[] = {
        {"16 silent connections, re-opened when closed", 16, false, true},
        {"300 silent connections, re-opened when closed", 300, false, true},
        {"300 silent connections", 300, false, false},
        {"16 handshake-only connections", 16, true, false},
        {"300 handshake-only connections", 300, true, false},
        // Always newer than an encoder that is between its handshake and its first command.
        {"20 handshake-only connections, re-opened when closed", 20, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        start_service();
        {
            Crowd crowd(svc->ingest_port(), c.count, c.handshakes, c.reopen);
            start_encoder();
            const size_t reached = frames_reach_nginx(0, 30);
            frames_reach_nginx(reached, 30);
            const ordered_json s = status();
            EXPECT_EQ(s["is_connected"], true);
            ASSERT_TRUE(s.contains("ingest_turned_away")) << s.dump();
            EXPECT_GT(s["ingest_turned_away"]["closed"].get<int64_t>(), 0);
            EXPECT_EQ(s["ingest_turned_away"]["refused"], 0);
        }
        encoder.reset();
        svc.reset();
        fs::remove(recording());
    }
}

// A publisher that holds a fifteenth of the budget in unfinished video (more than one message
// can carry: two of them, on chunk streams 6 and 7).
int budget_squatter(int port) {
    const int fd = test::rtmp_handshake_only(port);
    if (fd < 0) return -1;
    Bytes wire = {0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00};  // chunk size 65536
    const Bytes publish = publish_command("squat");
    wire.insert(wire.end(), publish.begin(), publish.end());
    const size_t share = ((size_t{256} << 20) - 8192) / 15;
    for (const auto& [cs, payload] : {std::pair<uint8_t, size_t>{6, size_t{12} << 20}, {7, share - (size_t{12} << 20)}}) {
        const Bytes head = {cs, 0, 0, 0, 0xff, 0xff, 0xff, 0x09, 1, 0, 0, 0};
        wire.insert(wire.end(), head.begin(), head.end());
        for (size_t sent = 0; sent < payload; sent += 65536) {
            if (sent > 0) wire.push_back(static_cast<uint8_t>(0xC0 | cs));
            wire.insert(wire.end(), std::min<size_t>(65536, payload - sent), 0x44);
        }
    }
    test::send_all(fd, wire);  // the service may close it before the end
    return fd;
}

TEST_F(HostilePeers, FifteenBudgetSquattersLeaveTheEncoderItsPart) {
    start_service();
    std::vector<int> squatters;
    for (int i = 0; i < 15; ++i) squatters.push_back(budget_squatter(svc->ingest_port()));
    start_encoder();
    const size_t reached = frames_reach_nginx(0, 30);
    frames_reach_nginx(reached, 60);
    EXPECT_TRUE(logs.contains("this connection's part of the shared budget")) << "16 MiB less 8 KiB is past a part";
    EXPECT_FALSE(logs.contains("unfinished messages of all connections would pass"));
    EXPECT_EQ(status()["is_connected"], true);
    for (int fd : squatters)
        if (fd >= 0) ::close(fd);
}

// A first message, then `repeats` times `next` (type-3 chunks that each start a new message).
Bytes flood_wire(Bytes first, const Bytes& next, size_t repeats) {
    first.reserve(first.size() + repeats * next.size());
    for (size_t i = 0; i < repeats; ++i) first.insert(first.end(), next.begin(), next.end());
    return first;
}

TEST_F(HostilePeers, MessageFloodsKeepTheLogSmallAndTheStreamFlowing) {
    // One byte per empty message: each chunk header completes one.
    auto empty = [](uint8_t type) { return flood_wire({0x03, 0, 0, 0, 0, 0, 0, type, 1, 0, 0, 0}, {0xC3}, 2 << 20); };
    struct Case {
        const char* label;
        Bytes wire;
        size_t connections;
        bool closed;  // the service closes each flooding connection
    } cases[] = {
        {"zero-length data messages", empty(18), 1, true},
        {"zero-length video messages", empty(9), 1, true},
        {"empty Set Chunk Size messages", empty(1), 1, true},
        {"empty Set Chunk Size messages from 12 connections", empty(1), 12, true},
        {"empty Window Acknowledgement Size messages from 12 connections", empty(5), 12, true},
        // Each a line in routing ("Invalid metadata received") before it was limited.
        {"one-byte data messages", flood_wire({0x03, 0, 0, 0, 0, 0, 1, 18, 1, 0, 0, 0, 0x02}, {0xC3, 0x02}, 250000), 1,
         false},
        // Each a line in the ingest and in routing ("Metadata received from OBS").
        {"13-byte data messages",
         flood_wire({0x03, 0, 0, 0, 0, 0, 13, 18, 1, 0, 0, 0, 0x02, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'},
                    {0xC3, 0x02, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'}, 40000),
         1, false},
    };
    start_service();
    start_encoder();
    size_t reached = frames_reach_nginx(0, 30);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        logs.clear();
        std::vector<int> fds;
        for (size_t i = 0; i < c.connections; ++i) {
            fds.push_back(test::rtmp_handshake_only(svc->ingest_port()));
            ASSERT_GE(fds.back(), 0);
        }
        {
            // Side by side; a connection the service closes takes no more.
            std::vector<std::thread> senders;
            for (int fd : fds) senders.emplace_back([fd, &c] { test::send_all(fd, c.wire); });
            for (auto& t : senders) t.join();
        }
        reached = frames_reach_nginx(reached, 60);
        for (int fd : fds) {
            if (c.closed) {
                EXPECT_TRUE(closed_by_service(fd));
            }
            ::close(fd);
        }
        EXPECT_LT(log_bytes(), 256u * 1024) << logs.lines().size() << " lines";
    }
    EXPECT_EQ(status()["active_streams"], 1);
}

// Attackers already there when the encoder comes: handshakes begun and never finished, opened 50
// times a second; 16 publishers that send 3 bytes of audio every 3 s. The encoder gets in.
TEST_F(HostilePeers, ChurnAndTricklingPublishersNeverKeepTheEncoderOut) {
    struct Case {
        const char* label;
        std::function<std::shared_ptr<void>(int port)> attack;
        std::chrono::milliseconds settle;  // before the encoder comes
        uint64_t min_closed;  // places the service took back
    } cases[] = {
        {"50 handshakes a second, each stopped after 2 bytes",
         [](int port) { return std::make_shared<HandshakeChurn>(port, 50); }, std::chrono::milliseconds(2000), 16},
        // Past their first seconds after the publish, which count as live.
        {"16 trickling publishers",
         [](int port) {
             auto t = std::make_shared<Tricklers>(port, 16);
             EXPECT_EQ(t->publishing(), 16u);
             return t;
         },
         std::chrono::milliseconds(6000), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        start_service();
        {
            const auto attack = c.attack(svc->ingest_port());
            std::this_thread::sleep_for(c.settle);
            start_encoder();
            const size_t reached = frames_reach_nginx(0, 30);
            frames_reach_nginx(reached, 30);
            const ordered_json s = status();
            EXPECT_EQ(s["is_connected"], true);
            EXPECT_GE(s["ingest_turned_away"]["closed"].get<int64_t>(), static_cast<int64_t>(c.min_closed));
            EXPECT_EQ(s["ingest_turned_away"]["refused"], 0);
        }
        encoder.reset();
        svc.reset();
        fs::remove(recording());
    }
}

TEST_F(HostilePeers, OversizedSettingsAreRefusedAndTheFileStaysSmall) {
    start_service();
    start_encoder();
    const size_t reached = frames_reach_nginx(0, 30);
    const std::string label(1000000, 'x');  // a 1 MB label: the body still fits the request bound
    for (int i = 0; i < 6; ++i) {
        const auto r = test::post(web, "/api/overlay_settings", ordered_json{{"label_live", label}}.dump());
        EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    }
    ordered_json many = ordered_json::object();
    for (int i = 0; i < 1000; ++i) many["k" + std::to_string(i)] = i;
    EXPECT_EQ(test::post(web, "/api/overlay_settings", many.dump()).status, 400);
    EXPECT_EQ(test::post(web, "/api/twitch_server", ordered_json{{"server", label}}.dump()).status, 400);
    EXPECT_EQ(test::post(web, "/api/stream_keys", ordered_json{{"stream_keys", many}}.dump()).status, 400);
    EXPECT_LT(fs::file_size(settings_file()), 16u * 1024);
    EXPECT_LT(test::get(web, "/api/status").body.size(), 16u * 1024);
    EXPECT_EQ(status()["overlay"]["label_live"], "EN DIRECT");
    frames_reach_nginx(reached, 30);
}

TEST_F(HostilePeers, ASettingsWriteThatFailsLeavesMemoryAndFileAsTheyWere) {
    // A file the service can read but not write again: another program's key takes it past the
    // size a write may have. The destination in it is nginx.
    fs::create_directories(settings_dir());
    ordered_json file = {{"use_custom_rtmp", true},
                         {"custom_rtmp_server", nginx->url("live")},
                         {"custom_stream_key", kKey},
                         {"twitch_server", "keep.example"},
                         {"other_program", std::string(2 << 20, 'z')}};
    std::ofstream(settings_file()) << file.dump(2);
    const std::string before = test::read_file(settings_file());
    start_service(false);
    start_encoder();
    size_t reached = frames_reach_nginx(0, 30);

    struct Write {
        const char* route;
        ordered_json body;
    } writes[] = {
        {"/api/forward_target", {{"use_custom_rtmp", true}, {"custom_server", "rtmp://127.0.0.2/live"}, {"custom_stream_key", "other"}}},
        {"/api/twitch_server", {{"server", "changed.example"}}},
        {"/api/stream_keys", {{"stream_keys", {{"0", "k0"}}}}},
        {"/api/overlay_settings", {{"size", "large"}}},
        {"/api/onboarding", {{"twitter_prompt_seen", true}}},
    };
    for (const auto& w : writes) {
        const auto r = test::post(web, w.route, w.body.dump());
        EXPECT_EQ(r.status, 500) << w.route << ": " << r.body;
    }
    EXPECT_EQ(test::read_file(settings_file()), before);
    EXPECT_EQ(test::get(web, "/api/forward_target").body,
              R"({"use_custom_rtmp": true, "twitch_server": "keep.example", "custom_server": ")" + nginx->url("live") +
                  R"(", "custom_stream_key_masked": "***case", "has_custom_stream_key": true})");
    EXPECT_EQ(test::get(web, "/api/stream_keys").body, R"({"stream_keys": {}, "use_custom_rtmp": true})");
    EXPECT_EQ(ordered_json::parse(test::get(web, "/api/overlay_settings").body)["size"], "medium");
    EXPECT_EQ(test::get(web, "/api/onboarding").body, R"({"twitter_prompt_seen": false})");
    EXPECT_TRUE(status().contains("settings_error"));
    // The stream still goes where it went.
    reached = frames_reach_nginx(reached, 30);
}

}  // namespace
}  // namespace tv
