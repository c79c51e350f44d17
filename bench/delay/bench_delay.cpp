// Delay buffer figures, one JSON line per case:
//   lateness <buffers> [seconds] [loop|thread]
//                                 release time minus due time on the real clock, the releases
//                                 timed on an event loop (as the service does; the default) or
//                                 by the buffers' dispatch threads
//   enqueue_release               cost per packet of queueing plus release
//   memory [seconds]              resident memory per held media byte at a long delay
//   timer_floor [loop|thread]     how late a bare timed wait wakes on this machine: an event
//                                 loop's timer, or a thread's timed condition wait
//   wake_cost                     CPU time an event loop spends per wake-up that does nothing,
//                                 woken by its own timer or by bytes on a loopback socket: the
//                                 floor each sleep of a relay costs on this machine
//   all [seconds]                 every case (lateness with 1 and with 8 buffers, both ways)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/log.h"
#include "delay/delay_queue.h"
#include "delay/media_sync_buffer.h"

namespace {

using namespace tv;
using Clock = std::chrono::steady_clock;

constexpr double kVideoFps = 30.0;
constexpr double kAudioFps = 47.0;
constexpr double kBitrate = 6'000'000.0;  // bits per second, audio included
constexpr size_t kAudioBytes = 340;       // about 128 kbit/s at 47 packets per second
const size_t kVideoBytes = static_cast<size_t>((kBitrate / 8.0 - kAudioBytes * kAudioFps) / kVideoFps);

PacketPtr make_packet(size_t bytes, double timestamp) {
    auto p = std::make_shared<Packet>();
    p->data = share(Bytes(bytes, 0x42));
    p->timestamp = timestamp;
    return p;
}

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<double> v) {
    Percentiles r;
    if (v.empty()) return r;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(q * v.size())) - 1)]; };
    r.p50 = at(0.50);
    r.p99 = at(0.99);
    r.max = v.back();
    return r;
}

// The machine's 1-minute load average: lateness figures mean little on a machine that is busy.
double load_average() {
    std::ifstream f("/proc/loadavg");
    double one = 0;
    f >> one;
    return one;
}

constexpr const char* kLoopThreadName = "bench-loop";

// Voluntary context switches of this process's threads named `name` (the dispatch threads, or
// the loop's): each is one wait that ended, whatever ended it.
uint64_t thread_switches(const std::string& prefix) {
    uint64_t total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) != 0) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
        }
    }
    return total;
}

long rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// An event loop on a thread of its own, as the service runs it.
class Loop {
public:
    Loop() : work_(boost::asio::make_work_guard(io_)), thread_([this] {
        pthread_setname_np(pthread_self(), kLoopThreadName);
        io_.run();
    }) {}
    ~Loop() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

std::chrono::microseconds wait_length(int i) { return std::chrono::microseconds(100 + (i * 7919) % 20000); }

// The floor under the release lateness: how late a bare timed wait wakes, with waits of the
// lengths the releasing uses (a frame interval and less): an event loop's timer, or a thread's
// timed condition wait.
Percentiles loop_timer_floor(int waits) {
    std::vector<double> over;
    over.reserve(static_cast<size_t>(waits));
    {
        Loop loop;
        boost::asio::steady_timer timer(loop.io());
        std::promise<void> done;
        int i = 0;
        Clock::time_point due;
        std::function<void()> next = [&] {
            if (i == waits) {
                done.set_value();
                return;
            }
            due = Clock::now() + wait_length(i++);
            timer.expires_at(due);
            timer.async_wait([&](const boost::system::error_code&) {
                over.push_back(std::chrono::duration<double>(Clock::now() - due).count());
                next();
            });
        };
        boost::asio::post(loop.io(), next);
        done.get_future().wait();
    }
    return percentiles(over);
}

Percentiles timer_floor(int waits, bool on_loop) {
    if (on_loop) return loop_timer_floor(waits);
    std::mutex mu;
    std::condition_variable cond;
    std::vector<double> over;
    over.reserve(static_cast<size_t>(waits));
    std::thread t([&] {
        std::unique_lock<std::mutex> g(mu);
        for (int i = 0; i < waits; ++i) {
            const auto length = wait_length(i);
            const auto t0 = Clock::now();
            cond.wait_for(g, length);
            over.push_back(std::chrono::duration<double>(Clock::now() - t0 - length).count());
        }
    });
    t.join();
    return percentiles(over);
}

// Each buffer is fed 30 video and 47 audio packets per second from one producer (as the service
// loop does: on the loop itself when it times the releases), with the buffers' schedules spread
// over a frame interval.
void bench_lateness(int buffers, double seconds, bool on_loop) {
    constexpr int64_t kDelayMs = 500;
    struct Sink {
        std::vector<double> lateness;  // written by the buffer's dispatch thread only
    };
    std::vector<std::unique_ptr<Sink>> sinks;
    std::vector<std::unique_ptr<MediaSyncBuffer>> list;
    const auto clock = steady_clock();
    std::optional<Loop> loop;
    if (on_loop) loop.emplace();
    for (int i = 0; i < buffers; ++i) {
        sinks.push_back(std::make_unique<Sink>());
        Sink* sink = sinks.back().get();
        sink->lateness.reserve(static_cast<size_t>((kVideoFps + kAudioFps) * (seconds + 2)));
        auto record = [sink, clock](const PacketPtr& p) {
            sink->lateness.push_back(clock->now() - (p->timestamp + kDelayMs / 1000.0));
        };
        list.push_back(std::make_unique<MediaSyncBuffer>(180.0, kDelayMs, record, record, clock));
        if (loop && !list.back()->drive_on(loop->io().get_executor())) {
            std::fprintf(stderr, "this platform keeps the dispatch thread\n");
            std::exit(2);
        }
        list.back()->start();
    }

    struct Feed {
        int buffer;
        bool video;
        double next;  // seconds from the start
        double step;
    };
    std::vector<Feed> feeds;
    for (int i = 0; i < buffers; ++i) {
        const double phase = i / (kVideoFps * buffers);
        feeds.push_back({i, true, phase, 1.0 / kVideoFps});
        feeds.push_back({i, false, phase, 1.0 / kAudioFps});
    }
    const auto start = Clock::now();
    const auto at = [&](double t) {
        return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
    };
    uint64_t sent = 0;
    // The next feed that falls due, or none once the run is over; queues it.
    const auto feed = [&]() -> Feed* {
        auto next = std::min_element(feeds.begin(), feeds.end(),
                                     [](const Feed& a, const Feed& b) { return a.next < b.next; });
        return next->next < seconds ? &*next : nullptr;
    };
    const auto queue = [&](Feed& f) {
        auto p = make_packet(f.video ? kVideoBytes : kAudioBytes, 0.0);  // stamped when queued
        auto& b = *list[static_cast<size_t>(f.buffer)];
        if (f.video) b.enqueue_video(p); else b.enqueue_audio(p);
        ++sent;
        f.next += f.step;
    };
    if (loop) {
        boost::asio::steady_timer timer(loop->io());
        std::promise<void> done;
        std::function<void()> step = [&] {
            Feed* f = feed();
            if (!f) {
                done.set_value();
                return;
            }
            timer.expires_at(at(f->next));
            timer.async_wait([&, f](const boost::system::error_code&) {
                queue(*f);
                step();
            });
        };
        boost::asio::post(loop->io(), step);
        done.get_future().wait();
    } else {
        while (Feed* f = feed()) {
            std::this_thread::sleep_until(at(f->next));
            queue(*f);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs + 100));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t switches = thread_switches(loop ? kLoopThreadName : "MediaSync-Dispa");
    for (auto& b : list) b->stop();
    loop.reset();
    // Measured in the same run, right after, so both see the same machine.
    const auto floor = timer_floor(1000, on_loop);

    std::vector<double> all;
    for (auto& s : sinks) all.insert(all.end(), s->lateness.begin(), s->lateness.end());
    const auto pc = percentiles(all);
    const double packet_rate = kVideoFps + kAudioFps;
    const double wakeups_per_stream = static_cast<double>(switches) / elapsed / buffers;
    // Targets: p99 within 0.2 ms of the timer floor and at most 0.5 ms; wake-ups per stream at
    // most twice the packet rate (on the loop they include the feed's own).
    const bool lateness_ok = pc.p99 <= floor.p99 + 0.0002 && pc.p99 <= 0.0005;
    const bool wakeups_ok = wakeups_per_stream <= 2 * packet_rate;
    std::printf(
        "{\"case\": \"release_lateness\", \"drive\": \"%s\", \"buffers\": %d, \"seconds\": %.1f, \"delay_ms\": %lld, "
        "\"packets_sent\": %llu, \"packets_released\": %zu, \"p50_ms\": %.3f, \"p99_ms\": %.3f, "
        "\"max_ms\": %.3f, \"timer_floor_p50_ms\": %.3f, \"timer_floor_p99_ms\": %.3f, "
        "\"target_p99_ms\": \"<= min(0.5, floor p99 + 0.2)\", \"lateness_target_met\": %s, "
        "\"wakeups_per_s_per_stream\": %.1f, \"packets_per_s_per_stream\": %.0f, "
        "\"target_wakeups_per_s_per_stream\": %.0f, \"wakeups_target_met\": %s, "
        "\"load_avg_1m\": %.2f, \"cpus\": %u}\n",
        on_loop ? "loop" : "thread", buffers, seconds, static_cast<long long>(kDelayMs), static_cast<unsigned long long>(sent), all.size(),
        pc.p50 * 1000, pc.p99 * 1000, pc.max * 1000, floor.p50 * 1000, floor.p99 * 1000,
        lateness_ok ? "true" : "false", wakeups_per_stream, packet_rate, 2 * packet_rate,
        wakeups_ok ? "true" : "false", load_average(), std::thread::hardware_concurrency());
    std::fflush(stdout);
}

void bench_timer_floor(bool on_loop) {
    constexpr int kWaits = 2000;
    const auto pc = timer_floor(kWaits, on_loop);
    std::printf(
        "{\"case\": \"timer_floor\", \"timer\": \"%s\", \"waits\": %d, \"overshoot_p50_ms\": %.3f, \"overshoot_p99_ms\": %.3f, "
        "\"overshoot_max_ms\": %.3f, \"load_avg_1m\": %.2f}\n",
        on_loop ? "loop" : "thread", kWaits, pc.p50 * 1000, pc.p99 * 1000, pc.max * 1000, load_average());
    std::fflush(stdout);
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One event loop sleeps between wake-ups 15 ms apart and does nothing in them; its own CPU time
// (the switch into it included) divided by the wake-ups.
void bench_wake_cost() {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    static constexpr int kWakes = 400;
    static constexpr auto kPeriod = std::chrono::milliseconds(15);
    const auto report = [](const char* source, double cpu) {
        std::printf("{\"case\": \"wake_cost\", \"woken_by\": \"%s\", \"wakes\": %d, \"cpu_us_per_wake\": %.1f, "
                    "\"load_avg_1m\": %.2f}\n",
                    source, kWakes, cpu * 1e6 / kWakes, load_average());
        std::fflush(stdout);
    };
    {
        asio::io_context io;
        asio::steady_timer t(io);
        const double c0 = thread_cpu_seconds();
        for (int i = 0; i < kWakes; ++i) {
            bool fired = false;
            t.expires_after(kPeriod);
            t.async_wait([&fired](const boost::system::error_code&) { fired = true; });
            io.restart();
            while (!fired) io.run_one();
        }
        report("timer", thread_cpu_seconds() - c0);
    }
    {
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket writer(io), reader(io);
        writer.connect(acceptor.local_endpoint());
        acceptor.accept(reader);
        std::thread feeder([&writer] {
            const uint8_t byte = 1;
            for (int i = 0; i < kWakes; ++i) {
                std::this_thread::sleep_for(kPeriod);
                boost::system::error_code ec;
                asio::write(writer, asio::buffer(&byte, 1), ec);
            }
        });
        uint8_t sink[64];
        const double c0 = thread_cpu_seconds();
        for (int got = 0; got < kWakes;) {
            bool done = false;
            reader.async_read_some(asio::buffer(sink), [&](const boost::system::error_code& ec, size_t n) {
                got += ec ? kWakes : static_cast<int>(n);
                done = true;
            });
            io.restart();
            while (!done) io.run_one();
        }
        const double cpu = thread_cpu_seconds() - c0;
        feeder.join();
        report("socket", cpu);
    }
}

// Single thread, manual clock: queue a batch, let it come due, release it.
void bench_enqueue_release_queue() {
    constexpr int kBatch = 1000;
    constexpr int kRounds = 2000;
    auto clock = std::make_shared<ManualClock>(1000.0);
    uint64_t released = 0;
    DelayQueue q(180.0, 500, [&](const PacketPtr&) { ++released; }, clock);
    q.start();
    std::vector<PacketPtr> batch;
    for (int i = 0; i < kBatch; ++i) batch.push_back(make_packet(i % 3 ? kAudioBytes : kVideoBytes, 1.0));
    const auto t0 = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
        for (auto& p : batch) {
            p->timestamp = clock->now();
            q.enqueue_packet(p);
        }
        clock->advance(0.5);
        q.drain_ready();
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    const double packets = static_cast<double>(kBatch) * kRounds;
    std::printf(
        "{\"case\": \"enqueue_release_queue\", \"packets\": %.0f, \"released\": %llu, \"ns_per_packet\": %.1f}\n",
        packets, static_cast<unsigned long long>(released), ns / packets);
    std::fflush(stdout);
}

// Through the buffer at delay 0: queued on this thread, released by the dispatch thread.
void bench_enqueue_release_buffer() {
    constexpr uint64_t kPackets = 500'000;
    std::atomic<uint64_t> released{0};
    MediaSyncBuffer b(180.0, 0, [&](const PacketPtr&) { released.fetch_add(1, std::memory_order_relaxed); },
                      [&](const PacketPtr&) { released.fetch_add(1, std::memory_order_relaxed); });
    b.start();
    // Fresh packet records (a queued packet is never changed), sharing two bodies.
    const SharedBytes video = share(Bytes(kVideoBytes, 0x42));
    const SharedBytes audio = share(Bytes(kAudioBytes, 0x42));
    std::vector<PacketPtr> packets;
    packets.reserve(kPackets);
    for (uint64_t i = 0; i < kPackets; ++i) {
        packets.push_back(std::make_shared<Packet>());
        packets.back()->data = i % 3 ? audio : video;
    }
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < kPackets; ++i) {
        if (i % 3) b.enqueue_audio(packets[i]); else b.enqueue_video(packets[i]);
    }
    while (released.load() < kPackets) std::this_thread::yield();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    b.stop();
    std::printf("{\"case\": \"enqueue_release_buffer\", \"packets\": %llu, \"ns_per_packet\": %.1f}\n",
                static_cast<unsigned long long>(kPackets), ns / static_cast<double>(kPackets));
    std::fflush(stdout);
}

// `seconds` of a 6 Mbit/s stream held at a delay as long, filled through the manual clock.
void bench_memory(double seconds) {
    auto clock = std::make_shared<ManualClock>(1000.0);
    const auto delay_ms = static_cast<int64_t>(seconds * 1000);
    MediaSyncBuffer b(180.0, delay_ms, {}, {}, clock);
    b.start();
    const long rss0 = rss_bytes();
    const double start = clock->now();
    double next_video = 0, next_audio = 0;
    while (std::min(next_video, next_audio) < seconds) {
        if (next_video <= next_audio) {
            clock->set(start + next_video);
            b.enqueue_video(make_packet(kVideoBytes, 0.0));
            next_video += 1.0 / kVideoFps;
        } else {
            clock->set(start + next_audio);
            b.enqueue_audio(make_packet(kAudioBytes, 0.0));
            next_audio += 1.0 / kAudioFps;
        }
    }
    const long rss1 = rss_bytes();
    const auto s = b.stats();
    const double held = static_cast<double>(s.total_bytes_buffered);
    std::printf(
        "{\"case\": \"memory\", \"seconds_held\": %.0f, \"delay_ms\": %lld, \"bitrate_bps\": %.0f, "
        "\"packets_held\": %llu, \"media_bytes\": %.0f, \"rss_growth_bytes\": %ld, "
        "\"rss_per_media_byte\": %.4f, \"target\": 1.05}\n",
        seconds, static_cast<long long>(delay_ms), kBitrate,
        static_cast<unsigned long long>(s.video.frames_buffered + s.audio.frames_buffered), held, rss1 - rss0,
        held > 0 ? static_cast<double>(rss1 - rss0) / held : 0.0);
    std::fflush(stdout);
    b.stop();
}

}  // namespace

int main(int argc, char** argv) {
    tv::log::set_level(spdlog::level::warn);  // start/stop lines would interleave with the figures
    const std::string what = argc > 1 ? argv[1] : "all";
    const auto on_loop = [&](int at) { return !(argc > at && std::string(argv[at]) == "thread"); };
    if (what == "lateness") {
        const int buffers = argc > 2 ? std::atoi(argv[2]) : 1;
        const double seconds = argc > 3 ? std::atof(argv[3]) : 10.0;
        if (buffers < 1 || seconds <= 0) return 2;
        bench_lateness(buffers, seconds, on_loop(4));
    } else if (what == "enqueue_release") {
        bench_enqueue_release_queue();
        bench_enqueue_release_buffer();
    } else if (what == "memory") {
        const double seconds = argc > 2 ? std::atof(argv[2]) : 600.0;
        if (seconds <= 0) return 2;
        bench_memory(seconds);
    } else if (what == "timer_floor") {
        bench_timer_floor(on_loop(2));
    } else if (what == "wake_cost") {
        bench_wake_cost();
    } else if (what == "all") {
        const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
        for (const bool loop : {true, false}) {
            bench_timer_floor(loop);
            bench_lateness(1, seconds, loop);
            bench_lateness(8, seconds, loop);
        }
        bench_wake_cost();
        bench_enqueue_release_queue();
        bench_enqueue_release_buffer();
        bench_memory(600.0);
    } else {
        std::fprintf(stderr,
                     "usage: %s [lateness <buffers> [seconds] [loop|thread] | enqueue_release | memory [seconds] | "
                     "timer_floor [loop|thread] | wake_cost | all]\n",
                     argv[0]);
        return 2;
    }
    return 0;
}
