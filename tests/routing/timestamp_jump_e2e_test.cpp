// An encoder whose timestamps jump two days ahead mid-stream, relayed through a delay to nginx's
// RTMP module: the destination keeps up, and the status says so the whole time.
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "rtmp/rtmp_client.h"
#include "routing/status_snapshot.h"

namespace tv::test {
namespace {

constexpr int64_t kJumpMs = int64_t{2} * 24 * 3600 * 1000;
constexpr double kSeconds = 12.0, kJumpAtSeconds = 4.0;

// Publishes the tags of an FLV file at their own pace on the clock, as an encoder does, with
// kJumpMs added to every timestamp from `jump_at_s` of the file on.
class JumpingPublisher {
public:
    JumpingPublisher(int port, std::string key, std::vector<ffmpeg::FlvTag> tags)
        : client_(io_.get_executor()), port_(port), key_(std::move(key)), tags_(std::move(tags)) {
        thread_ = std::thread([this] {
            asio::co_spawn(io_, run(), [this](std::exception_ptr e) {
                if (e) failed_ = true;
                done_ = true;
            });
            io_.run();
        });
    }
    ~JumpingPublisher() {
        io_.stop();
        thread_.join();
    }
    bool done() const { return done_; }
    bool failed() const { return failed_; }
    // Monotonic seconds the first jumped timestamp was sent (0 before).
    double jumped_at() const { return jumped_at_; }

private:
    asio::awaitable<void> run() {
        co_await client_.connect(static_cast<uint16_t>(port_));
        co_await client_.handshake();
        co_await client_.publish(key_);
        const double start = monotonic_now();
        asio::steady_timer timer(io_.get_executor());
        for (const auto& tag : tags_) {
            const double due = start + static_cast<double>(tag.timestamp) / 1000.0;
            if (const double wait = due - monotonic_now(); wait > 0) {
                timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(wait)));
                co_await timer.async_wait(asio::use_awaitable);
            }
            const bool jumped = tag.type != 18 && tag.timestamp >= static_cast<int64_t>(kJumpAtSeconds * 1000);
            if (jumped && jumped_at_ == 0) jumped_at_ = monotonic_now();
            const int64_t ts = tag.timestamp + (jumped ? kJumpMs : 0);
            const uint8_t cs = tag.type == 8 ? 4 : tag.type == 9 ? 6 : 5;
            co_await client_.send_message(tag.type, tag.body, static_cast<uint32_t>(ts), cs, 1);
        }
        client_.close();
    }

    asio::io_context io_;
    RtmpTestClient client_;
    int port_;
    std::string key_;
    std::vector<ffmpeg::FlvTag> tags_;
    std::atomic<bool> done_{false}, failed_{false};
    std::atomic<double> jumped_at_{0};
    std::thread thread_;
};

TEST(TimestampJump, ADestinationThatKeepsUpStaysForwardingThroughAForwardJump) {
    if (!have_peers()) TV_SKIP_WITHOUT_PEER("nginx-rtmp or ffmpeg missing");
    TempDir dir;
    const std::string source = record_source(dir, kSeconds);
    NginxRtmp nginx;
    ASSERT_TRUE(nginx.start());
    Service s([&](StreamController& c) {
        to_nginx(c, nginx, false, "jumpkey");
        c._change_delay(1000);
    });
    ASSERT_TRUE(s.ready());
    JumpingPublisher encoder(s.controller().ingest_port, "obs", ffmpeg::read_flv(source));

    // Sampled as the page polls it, from the first sample that forwards to the encoder's end.
    bool forwarding_seen = false;
    size_t after_jump = 0;
    std::vector<std::string> not_forwarding;
    while (!encoder.done()) {
        const routing::StatusSnapshot snap = s.on_loop([&] { return s.controller().snapshot(); });
        const bool forwarding = snap.relay.state == routing::RelayState::forwarding;
        forwarding_seen = forwarding_seen || forwarding;
        if (forwarding_seen) {
            if (!forwarding || snap.relay.queued_ms >= routing::SLOW_DESTINATION_MS)
                not_forwarding.push_back(std::string(routing::relay_state_name(snap.relay.state)) + " with " +
                                         std::to_string(snap.relay.queued_ms) + " ms queued");
            // Past the delay, the jumped media goes out.
            const double jumped = encoder.jumped_at();
            if (jumped > 0 && monotonic_now() > jumped + 1.5) ++after_jump;
        }
        sleep_s(0.05);
    }
    EXPECT_FALSE(encoder.failed());
    ASSERT_TRUE(forwarding_seen) << "no session forwarded";
    EXPECT_GE(after_jump, 40u) << "too few samples after the jump";
    EXPECT_TRUE(not_forwarding.empty()) << not_forwarding.size() << " samples, first: " << not_forwarding.front();
    // nginx took the stream and its jumped part.
    EXPECT_NE(nginx.error_log().find("publish: name='jumpkey'"), std::string::npos);
}

}  // namespace
}  // namespace tv::test
