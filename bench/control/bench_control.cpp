// Control service figures, one JSON line per case:
//   status [streams] [seconds] [clients]   GET /api/status answered per second while `streams`
//                                           encoders (ffmpeg) publish through the service to nginx
//   lateness [streams] [seconds]            release lateness of a probe delay buffer beside those
//                                           streams, without and then with the status load
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "support/running_service.h"
#include "common/clock.h"
#include "common/log.h"
#include "delay/media_sync_buffer.h"
#include "support/nginx.h"
#include "support/loopback.h"
#include "support/support.h"

namespace {

using namespace tv;
using Clock = std::chrono::steady_clock;

// ---- a keep-alive HTTP client ----

class StatusClient {
public:
    // The request text is built once, since get() sends the same bytes for each call and the
    // measured loop should not pay for formatting. A negative descriptor makes get() return false.
    explicit StatusClient(int port) : port_(port) {
        fd_ = test::loopback_connect(port);
        request_ = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    }
    ~StatusClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // One request and its whole reply; false when the connection failed.
    bool get() {
        if (fd_ < 0) return false;
        if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) return false;
        size_t need = 0;
        // The buffer is searched before each recv, so the loop ends as soon as the headers and the
        // whole body are in. With the blank line found at offset 100 and a length of 250, need is
        // 100 + 4 + 250 = 354 bytes.
        for (;;) {
            auto end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                auto cl = buf_.find("Content-Length: ");
                // A match past the end of the headers lies in the body and does not count. Without
                // a length the end of the reply cannot be told on a connection that stays open, so
                // the call fails.
                if (cl == std::string::npos || cl > end) return false;
                // 16 is the length of "Content-Length: "; stoul stops at the carriage return after
                // the digits.
                need = end + 4 + std::stoul(buf_.substr(cl + 16));
                if (buf_.size() >= need) break;
            }
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            // Zero means the peer closed before the reply was complete, which counts as a failure
            // just like an error.
            if (n <= 0) return false;
            buf_.append(chunk, static_cast<size_t>(n));
        }
        // Only this reply is removed; bytes received beyond it stay for the next call.
        buf_.erase(0, need);
        return true;
    }

private:
    int port_;
    int fd_ = -1;
    std::string request_;
    std::string buf_;
};

// One request on a connection of its own. Returns the raw reply with status line and headers, or
// an empty string when the connection could not be made.
std::string post(int port, const std::string& target, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char chunk[4096];
        // "Connection: close" makes the server's close mark the end of the reply, so no length
        // needs parsing here.
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) out.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// ---- the service with streams flowing ----

class Rig {
public:
    // The order matters: the service must be up to take the posts, nginx must run before its URL
    // is handed over, and the target and delay are posted before the first encoder starts. With
    // zero streams only the bare service runs.
    explicit Rig(int streams) {
        std::filesystem::create_directories(dir_.path() + "/web");
        std::ofstream(dir_.path() + "/web/index.html") << "index";
        service_ = std::make_unique<test::RunningService>(dir_.path() + "/settings", dir_.path() + "/web");
        web_ = service_->web_port();
        if (streams > 0) {
            nginx_ = std::make_unique<test::NginxRtmp>();
            nginx_->start();
            post(web_, "/api/forward_target",
                 R"({"use_custom_rtmp": true, "custom_server": ")" + nginx_->url("live") + R"(", "custom_stream_key": "bench"})");
            post(web_, "/api/set_delay", R"({"delay_ms": 500})");
            for (int i = 0; i < streams; ++i) {
                // "-re" makes ffmpeg read its generated input at real-time speed, so each encoder
                // is a steady live load rather than a burst. Each publishes under its own name:
                // bench0, bench1 and so on.
                encoders_.push_back(std::make_unique<test::Child>(std::vector<std::string>{
                    "ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                    "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                    "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", "3000k", "-pix_fmt",
                    "yuv420p", "-g", "60", "-c:a", "aac", "-b:a", "128k", "-flvflags", "no_duration_filesize", "-f", "flv",
                    service_->ingest_url("bench" + std::to_string(i))}));
            }
            // Streams connected and relayed before measuring.
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
    }
    ~Rig() {
        // The encoders go first, so that no publisher is still sending when the service shuts
        // down.
        encoders_.clear();
        service_->shutdown();
    }
    int web_port() const { return web_; }

private:
    // Members are destroyed in reverse order: nginx outlives the shutdown in the destructor body,
    // and the directory holding the settings and web files goes last.
    test::TempDir dir_;
    std::unique_ptr<test::RunningService> service_;
    int web_ = 0;
    std::unique_ptr<test::NginxRtmp> nginx_;
    std::vector<std::unique_ptr<test::Child>> encoders_;
};

// Status requests from `clients` keep-alive connections for `seconds`; returns the count.
uint64_t hammer(int port, int clients, double seconds, const std::atomic<bool>* stop = nullptr) {
    // Each thread counts locally and adds its sum once at the end, so the clients do not contend
    // for this counter while measuring.
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> threads;
    // One deadline for all clients. It is checked between requests, so a request under way at the
    // deadline still finishes and is counted. A client whose connection fails stops early and adds
    // what it had.
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            StatusClient client(port);
            uint64_t n = 0;
            while (Clock::now() < until && !(stop && stop->load()) && client.get()) ++n;
            total += n;
        });
    }
    for (auto& t : threads) t.join();
    return total.load();
}

// The first field of the file is the 1-minute average; the result is 0 when it cannot be read.
double load_average() {
    std::ifstream f("/proc/loadavg");
    double one = 0;
    f >> one;
    return one;
}

void bench_status(int streams, double seconds, int clients) {
    Rig rig(streams);
    const auto t0 = Clock::now();
    const uint64_t n = hammer(rig.web_port(), clients, seconds);
    // The rate is taken over the measured time, which includes connecting the clients and their
    // last replies, not over the requested seconds.
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf(
        "{\"bench\": \"control\", \"case\": \"status_rps\", \"streams\": %d, \"clients\": %d, \"seconds\": %.1f, "
        "\"requests\": %llu, \"rps\": %.0f, \"load_avg\": %.2f}\n",
        streams, clients, elapsed, static_cast<unsigned long long>(n), n / elapsed, load_average());
    std::fflush(stdout);
}

// A probe buffer fed 30 video and 47 audio packets per second; lateness = release - due.
std::vector<double> probe_lateness(double seconds) {
    constexpr int64_t kDelayMs = 500;
    const auto clock = steady_clock();
    std::vector<double> lateness;
    // 30 + 47 is 77 packets per second, so 80 with two spare seconds holds them all: 960 places
    // for about 770 packets in 10 seconds. The vector then need not grow inside a release, which
    // would disturb the timing.
    lateness.reserve(static_cast<size_t>(80 * (seconds + 2)));
    // A packet stamped 100.000 is due at 100.500; released at 100.5003 it is 0.3 ms late. Video
    // and audio append to the same vector without a lock, so both callbacks must run on one
    // thread, and the result is read only after stop().
    auto record = [&lateness, clock](const PacketPtr& p) { lateness.push_back(clock->now() - (p->timestamp + kDelayMs / 1000.0)); };
    MediaSyncBuffer buffer(180.0, kDelayMs, record, record);
    buffer.start();
    // The bodies are shared by all packets, so feeding costs only a small record each. 30 bodies
    // of 25,000 bytes per second make 6 Mbit/s.
    auto video = share(Bytes(25000, 0x42));
    auto audio = share(Bytes(340, 0x42));
    const auto start = Clock::now();
    // The loop outlasts the feeding by the delay, giving the packets queued last time to come due
    // before the buffer is stopped.
    const auto until = start + std::chrono::duration<double>(seconds + kDelayMs / 1000.0);
    const auto feed_until = start + std::chrono::duration<double>(seconds);
    double next_video = 0, next_audio = 0;
    while (Clock::now() < until) {
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        if (Clock::now() < feed_until) {
            if (t >= next_video) {
                auto p = std::make_shared<Packet>();
                p->data = video;
                // The stamp is taken at queueing, so a late turn of this polling loop does not
                // show up as release lateness.
                p->timestamp = clock->now();
                buffer.enqueue_video(p);
                // Stepping from the planned time rather than from t keeps the average rate: a late
                // pass does not push back later packets.
                next_video += 1.0 / 30.0;
            }
            if (t >= next_audio) {
                auto p = std::make_shared<Packet>();
                p->data = audio;
                p->timestamp = clock->now();
                buffer.enqueue_audio(p);
                next_audio += 1.0 / 47.0;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    buffer.stop();
    return lateness;
}

void print_lateness(int streams, bool loaded, int clients, std::vector<double> v, uint64_t requests, double seconds) {
    std::sort(v.begin(), v.end());
    // Nearest-rank percentile in milliseconds: for 770 values p99 is rank ceil(762.3) = 763, index
    // 762. Empty input is handled first, because size() - 1 would wrap around.
    auto at = [&](double q) {
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(q * v.size())) - 1)] * 1000.0;
    };
    std::printf(
        "{\"bench\": \"control\", \"case\": \"release_lateness\", \"streams\": %d, \"status_load\": %s, "
        "\"clients\": %d, \"status_rps\": %.0f, \"packets\": %zu, \"p50_ms\": %.3f, \"p99_ms\": %.3f, "
        "\"max_ms\": %.3f, \"load_avg\": %.2f}\n",
        streams, loaded ? "true" : "false", loaded ? clients : 0, requests / seconds, v.size(), at(0.50), at(0.99),
        v.empty() ? 0.0 : v.back() * 1000.0, load_average());
    std::fflush(stdout);
}

void bench_lateness(int streams, double seconds, int clients) {
    // Both runs share one rig, so the same encoders publish during the unloaded and the loaded
    // measurement.
    Rig rig(streams);
    print_lateness(streams, false, clients, probe_lateness(seconds), 0, seconds);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> requests{0};
    // The probe lasts seconds + 0.5, its delay included. The load's own limit is longer, so the
    // flag normally ends it and the load covers the whole probe.
    std::thread load([&] { requests = hammer(rig.web_port(), clients, seconds + 1.0, &stop); });
    auto loaded = probe_lateness(seconds);
    stop = true;
    // The join must come before requests is read, as the thread stores the count only when
    // hammer() returns.
    load.join();
    print_lateness(streams, true, clients, std::move(loaded), requests.load(), seconds + 0.5);
}

}  // namespace

int main(int argc, char** argv) {
    tv::log::set_level(spdlog::level::warn);
    const std::string what = argc > 1 ? argv[1] : "all";
    const int streams = argc > 2 ? std::atoi(argv[2]) : 4;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 10.0;
    const int clients = argc > 4 ? std::atoi(argv[4]) : 4;
    // ffmpeg and nginx are needed only for streams; with 0 streams the cases run without them.
    if (streams > 0 && (!tv::test::have_program("ffmpeg") || !tv::test::NginxRtmp::available())) {
        std::fprintf(stderr, "ffmpeg and nginx with its RTMP module are needed for streams\n");
        return 1;
    }
    if (what == "status" || what == "all") bench_status(streams, seconds, clients);
    if (what == "lateness" || what == "all") bench_lateness(streams, seconds, clients);
    return 0;
}
