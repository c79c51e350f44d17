// Relay client figures: a RelayForwarder sending from memory to a loopback RTMP sink (its own
// thread) that answers the set-up and discards the rest.
//   bench_relay throughput <MiB>      as fast as it goes: MB/s and relay-thread CPU per GB
//   bench_relay stream_6mbps <s>      one 6 Mbit/s stream (30 fps video, 43 fps audio) in real
//                                     time: loop-thread CPU in percent of one core, the same
//                                     pacing without sends, and the difference (the relay's share)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "rtmp/amf0.h"
#include "rtmp/chunk_writer.h"
#include "rtmp/relay_forwarder.h"

namespace asio = boost::asio;
using namespace tv;

namespace {

// CPU time of the calling thread alone. Called from coroutines on the thread in io.run(), it
// leaves out the sink's thread.
double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Seconds on the steady clock's own epoch, so paced() can turn a sum based on it back into a
// time_point.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Reads and throws away exactly n bytes; false when the peer closes or an error comes first.
bool read_exact(int fd, size_t n) {
    char buf[4096];
    while (n > 0) {
        const ssize_t r = ::read(fd, buf, std::min(n, sizeof buf));
        if (r <= 0) return false;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A socket may take only part of the data, so the rest is written from the offset reached.
bool write_all(int fd, const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
        const ssize_t w = ::write(fd, b.data() + off, b.size() - off);
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

// Encodes the values as one AMF0 command message (type 20). The chunk size is 128, RTMP's default,
// which holds because the sink never announces another.
Bytes reply(std::initializer_list<amf0::Value> values) {
    Bytes body;
    for (const auto& v : values) amf0::put_value(body, v);
    rtmp::MessageHeader h;
    h.chunk_stream_id = 3;
    h.msg_type = 20;
    return rtmp::encode_message(h, body, 128);
}

// Accepts one client, answers the handshake and the three set-up waits, then discards.
class Sink {
public:
    // Port 0 in the zeroed address lets the kernel choose a free one, read back with getsockname.
    // The socket listens before the constructor returns, so a client may connect at once, even
    // before the thread reaches accept.
    Sink() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket wakes a thread still waiting in accept. A thread already
    // serving ends only when its client closes, so the relay's connection must be gone before the
    // join can return.
    ~Sink() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        thread_.join();
    }
    int port() const { return port_; }
    uint64_t discarded() const { return discarded_.load(); }

private:
    void serve() {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        // S0 is the version byte 3, S1 and S2 are 1536 bytes each, left zero. The client's side is
        // read in matching parts: C0 and C1 as 1537 bytes, then C2 as 1536.
        Bytes s0s1s2(1 + 2 * 1536, 0);
        s0s1s2[0] = 3;
        if (read_exact(fd, 1537) && write_all(fd, s0s1s2) && read_exact(fd, 1536)) {
            amf0::Object info;
            info.props.push_back({"level", "status"});
            info.props.push_back({"code", "NetStream.Publish.Start"});
            // The three replies go out in one write without reading any command, so transaction
            // ids 1 and 4 must match the numbers the client gives its connect and stream creation
            // requests. The last value of the second reply, 1, is the stream id.
            Bytes all = reply({"_result", 1, amf0::Object{}});
            Bytes create = reply({"_result", 4, amf0::Null{}, 1});
            Bytes publish = reply({"onStatus", 0, amf0::Null{}, info});
            all.insert(all.end(), create.begin(), create.end());
            all.insert(all.end(), publish.begin(), publish.end());
            write_all(fd, all);
            char buf[1 << 16];
            // Draining until the client closes keeps the socket's receive buffer from filling up
            // and stalling the sender.
            for (;;) {
                const ssize_t r = ::read(fd, buf, sizeof buf);
                if (r <= 0) break;
                discarded_ += static_cast<uint64_t>(r);
            }
        }
        ::close(fd);
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<uint64_t> discarded_{0};
    std::thread thread_;
};

// 6 Mbit/s: 30 video frames of 25,000 bytes (one keyframe-sized frame per second) and 43 audio
// frames of 372 bytes per second.
struct StreamShape {
    static constexpr size_t kVideoBytes = 25000;
    static constexpr size_t kAudioBytes = 372;
};

// One 6 Mbit/s stream in real time for `seconds`; returns the loop thread's CPU share.
asio::awaitable<double> paced(rtmp::RelayForwarder& relay, const SharedBytes& video, const SharedBytes& keyframe,
                              const SharedBytes& audio, double seconds, bool send, uint64_t& bytes) {
    // The timer runs on the coroutine's own executor, so the pacing and the sends share one thread
    // and its CPU clock covers both.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const double t0 = now_s(), cpu0 = thread_cpu_s();
    const int64_t total_ms = static_cast<int64_t>(seconds * 1000);
    int64_t next_video = 0, next_audio = 0;
    uint64_t frames = 0;
    while (std::min(next_video, next_audio) < total_ms) {
        // The earlier of the two goes next and video wins a tie, so timestamps never run backwards
        // across the two kinds.
        const bool is_video = next_video <= next_audio;
        const int64_t ts = is_video ? next_video : next_audio;
        // Deadlines are absolute, counted from t0, so time spent sending does not add up into
        // drift.
        timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(t0 + static_cast<double>(ts) / 1000.0))));
        co_await timer.async_wait(asio::use_awaitable);
        bool ok = true;
        if (is_video) {
            // Frames 0, 30, 60 and so on use the keyframe body, one per second.
            const auto& body = (frames % 30 == 0) ? keyframe : video;
            if (send) ok = co_await relay.send_video(body, ts);
            bytes += body->size();
            ++frames;
            // Worked out from the frame count, giving 33, 66, 100 and so on. Adding 33 each time
            // would reach 990 instead of 1000 after 30 frames.
            next_video = static_cast<int64_t>(frames * 1000 / 30);
        } else {
            if (send) ok = co_await relay.send_audio(audio, ts);
            bytes += audio->size();
            // A step of 23 ms gives about 43.5 audio frames per second.
            next_audio += 23;
        }
        if (!ok) break;
    }
    co_return (thread_cpu_s() - cpu0) / (now_s() - t0);
}

// The coroutine holds its arguments by reference, so the caller must keep them alive until it has
// finished; main does so by returning only after io.run(). rc is changed only on failure.
asio::awaitable<void> run_case(rtmp::RelayForwarder& relay, const std::string& mode, double amount, int& rc) {
    if (!co_await relay.connect()) {
        std::fprintf(stderr, "connect failed: %s\n", relay.last_connection_error().value_or("").c_str());
        rc = 1;
        co_return;
    }
    const SharedBytes video = share(Bytes(StreamShape::kVideoBytes, 0x17));
    // Four times a normal frame: with 29 normal ones, a second of video comes to 825,000 bytes.
    const SharedBytes keyframe = share(Bytes(StreamShape::kVideoBytes * 4, 0x17));
    const SharedBytes audio = share(Bytes(StreamShape::kAudioBytes, 0xAF));
    uint64_t bytes = 0;
    const double cpu0 = thread_cpu_s();
    const double t0 = now_s();
    if (mode == "throughput") {
        const uint64_t target = static_cast<uint64_t>(amount * 1024 * 1024);
        int64_t ts = 0;
        // Timestamps advance 33 ms per video frame but nothing waits for them, so only the sends
        // set the pace. The total counts media bytes alone, without RTMP headers, and may pass the
        // target by less than one round.
        for (uint64_t i = 0; bytes < target; ++i, ts += 33) {
            if (!co_await relay.send_video(video, ts)) break;
            bytes += video->size();
            // Two of every three video frames are followed by an audio frame.
            if (i % 3 != 2) {
                if (!co_await relay.send_audio(audio, ts)) break;
                bytes += audio->size();
            }
        }
        const double wall = now_s() - t0, cpu = thread_cpu_s() - cpu0;
        // The amount is given in MiB but the rates use decimal units: 100 MiB are 104.9 MB, so
        // half a second gives about 209.7 MB/s.
        std::printf("{\"bench\": \"relay\", \"case\": \"throughput\", \"mib\": %.0f, \"mb_per_s\": %.1f, "
                    "\"relay_cpu_s_per_gb\": %.3f, \"wall_s\": %.3f}\n",
                    amount, static_cast<double>(bytes) / 1e6 / wall, cpu / (static_cast<double>(bytes) / 1e9), wall);
    } else {
        // The same pacing without sending, to tell the relay's share from the loop's wake-ups.
        const double idle = co_await paced(relay, video, keyframe, audio, amount, false, bytes);
        // The dry pass counted its bytes too, so the total is cleared before the pass that sends.
        bytes = 0;
        const double t1 = now_s(), cpu1 = thread_cpu_s();
        co_await paced(relay, video, keyframe, audio, amount, true, bytes);
        // The relay's share is the difference of two CPU fractions: 1.2% with sends and 0.3%
        // without leave 0.9%.
        const double wall = now_s() - t1, cpu = thread_cpu_s() - cpu1;
        std::printf("{\"bench\": \"relay\", \"case\": \"stream_6mbps\", \"seconds\": %.1f, \"mbit_per_s\": %.2f, "
                    "\"loop_cpu_percent\": %.3f, \"pacing_only_cpu_percent\": %.3f, \"relay_cpu_percent\": %.3f}\n",
                    wall, static_cast<double>(bytes) * 8 / 1e6 / wall, 100.0 * cpu / wall, 100.0 * idle,
                    100.0 * (cpu / wall - idle));
    }
    std::fflush(stdout);
    // Comes after the figures are taken, so the teardown is not part of them.
    co_await relay.disconnect();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_relay throughput <MiB> | stream_6mbps <seconds>\n");
        return 2;
    }
    const std::string mode = argv[1];
    const double amount = std::stod(argv[2]);
    log::set_level(spdlog::level::warn);
    // Declared before the relay, so it is destroyed after it: the sink's thread needs the client's
    // end closed before it can be joined.
    Sink sink;
    rtmp::RelayTiming timing;
    timing.publish_reply_timeout_second = 0.05;
    auto relay = std::make_shared<rtmp::RelayForwarder>("rtmp://127.0.0.1:" + std::to_string(sink.port()) + "/live",
                                                        "benchkey", 1, timing);
    asio::io_context io;
    int rc = 0;
    // An exception leaving the coroutine arrives here and turns into exit code 1. io.run() returns
    // once the coroutine is done and no other work is left.
    asio::co_spawn(io, run_case(*relay, mode, amount, rc), [&](std::exception_ptr e) {
        if (e) rc = 1;
    });
    io.run();
    return rc;
}
