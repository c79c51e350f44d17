// The program under a flood of handshake-only RTMP connections while ffmpeg publishes in real
// time. One JSON line per phase: the program's CPU (cores), the encoder's packet rate at the
// ingest, and the status route's latency p50/p99.
// Usage: bench_ingest_flood <tarrowvane binary> [connections, default 500] [seconds per phase, default 10]
#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "control/http_client.h"
#include "platform/descriptors.h"
#include "support/loopback.h"
#include "support/support.h"

namespace {

using Clock = std::chrono::steady_clock;

// User plus system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold blanks or parentheses, so
    // counting starts after the last ')'. Skipping it and the blank behind it puts the stream at
    // field 3.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    // Both fields count clock ticks: at 100 ticks per second, 200 and 50 ticks return 2.5.
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The count is a running total, so a rate needs two readings. An answer that is not JSON throws.
int64_t packets_received(int port) {
    auto s = nlohmann::json::parse(tv::test::get(port, "/api/status", 10.0).body);
    return s["packets_received"].get<int64_t>();
}

struct Phase {
    double cpu_cores = 0;
    double packet_rate = 0;
    double status_p50_ms = 0;
    double status_p99_ms = 0;
};

// Samples the status every 100 ms for `seconds`.
Phase measure(pid_t pid, int web_port, double seconds) {
    std::vector<double> latencies;
    const double cpu0 = cpu_seconds(pid);
    const int64_t p0 = packets_received(web_port);
    const auto t0 = Clock::now();
    // One request at a time, with the pause added to its duration: at 5 ms a request, 10 s give
    // about 95 samples, and a slower program gives fewer.
    while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
        const auto asked = Clock::now();
        tv::test::get(web_port, "/api/status", 10.0);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The last round may run past `seconds`, so the rates are divided by the time that really
    // passed.
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    Phase p;
    p.packet_rate = static_cast<double>(packets_received(web_port) - p0) / wall;
    // 5 s of CPU in 10 s is 0.5; several busy threads can exceed 1.
    p.cpu_cores = (cpu_seconds(pid) - cpu0) / wall;
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        p.status_p50_ms = latencies[latencies.size() / 2];
        // Of 95 samples this takes index 94, the slowest. Up to 100 samples p99 is the maximum;
        // 200 samples give index 198.
        p.status_p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    return p;
}

void print(const char* name, int connections, const Phase& p, int held, long refused) {
    std::printf(
        "{\"bench\": \"ingest_flood\", \"case\": \"%s\", \"connections\": %d, \"held\": %d, \"refused\": %ld, "
        "\"cpu_cores\": %.3f, \"packet_rate\": %.1f, \"status_p50_ms\": %.2f, \"status_p99_ms\": %.2f}\n",
        name, connections, held, refused, p.cpu_cores, p.packet_rate, p.status_p50_ms, p.status_p99_ms);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_ingest_flood <tarrowvane> [connections] [seconds]\n");
        return 2;
    }
    const std::string program = argv[1];
    const int connections = argc > 2 ? std::stoi(argv[2]) : 500;
    const double seconds = argc > 3 ? std::stod(argv[3]) : 10.0;
    // Each held connection costs a descriptor in this process too.
    tv::platform::raise_descriptor_limit();

    tv::test::TempDir home;
    const int web = tv::test::free_port();
    const int ingest = tv::test::free_port();
    // Without display variables, and with home and XDG directories in the temporary one, the run
    // stays apart from the user's desktop session and settings.
    tv::test::Child service({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "HOME=" + home.path(),
                             "XDG_CONFIG_HOME=" + home.path() + "/config", "XDG_DATA_HOME=" + home.path() + "/data",
                             "XDG_CACHE_HOME=" + home.path() + "/cache", "TARROWVANE_WEB_PORT=" + std::to_string(web),
                             "TARROWVANE_INGEST_PORT=" + std::to_string(ingest), program},
                            home.file("service.log"));
    if (!tv::test::wait_for_port(web, 15)) {
        std::fprintf(stderr, "the program did not start\n%s", tv::test::read_file(home.file("service.log")).c_str());
        return 1;
    }
    // Covers both phases plus 20 s for start-up: 10 s per phase gives 40 s.
    const int encoder_seconds = static_cast<int>(seconds * 2 + 20);
    // -re holds the generated picture and tone to real time. Without it ffmpeg would send as fast
    // as it can encode, and the packet rate would measure the encoder.
    tv::test::Child encoder(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", std::to_string(encoder_seconds), "-c:v",
         "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-g", "30", "-c:a", "aac",
         "-b:a", "96k", "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(ingest) + "/live/bench"},
        home.file("ffmpeg.log"));
    const auto started = Clock::now();
    // Measuring waits until media flows, but after 20 s it starts anyway.
    while (packets_received(web) < 100 && Clock::now() - started < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    print("baseline", 0, measure(service.pid(), web, seconds), 0, 0);

    // The flood: `connections` handshake-only peers, the refused ones tried again every second.
    std::atomic<bool> stop{false};
    // Counts failed attempts, not peers: one place refused in ten rounds adds ten.
    std::atomic<long> refused{0};
    std::atomic<int> held_count{0};
    std::thread flood([&] {
        std::vector<int> held;
        while (!stop) {
            const auto round = Clock::now();
            // Only the missing connections are tried: with 500 wanted and 300 held, 200 attempts.
            const int attempts = connections - static_cast<int>(held.size());
            for (int i = 0; i < attempts && !stop; ++i) {
                const int fd = tv::test::rtmp_handshake_only(ingest);
                if (fd < 0) {
                    refused += 1;
                } else {
                    held.push_back(fd);
                }
            }
            held_count = static_cast<int>(held.size());
            // Counted from the start of the round, so time spent on attempts does not stretch the
            // interval; a round longer than a second is followed by the next at once.
            std::this_thread::sleep_until(round + std::chrono::seconds(1));
        }
        for (int fd : held) ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Phase flooded = measure(service.pid(), web, seconds);
    stop = true;
    // Joined before printing, so both counters are final and the held descriptors are closed.
    flood.join();
    print("handshake_only_flood", connections, flooded, held_count.load(), refused.load());
    service.stop(SIGINT, 10);
    return 0;
}
