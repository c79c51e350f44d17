// Whole-path figures of stream routing.
//   accuracy: our relay client publishes a synthetic 6 Mbit/s stream in real time into a
//             controller; our ingest server is the destination; per frame, arrival minus send
//             minus the delay (median, p99).
//   serve:    a controller relaying every encoder stream (custom mode) until SIGINT/SIGTERM,
//             then one JSON line with its CPU time, peak RSS and per-stream frame counters.
//   sink:     an RTMP destination accepting any number of publishers until SIGINT/SIGTERM,
//             then one JSON line with the frames that arrived per session.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "routing/amf0_metadata.h"
#include "routing/stream_controller.h"
#include "rtmp/ingest_server.h"
#include "rtmp/relay_forwarder.h"

namespace asio = boost::asio;
using namespace tv;

namespace {

// Reads options in pairs, starting at index 1 because index 0 holds the mode word. A trailing
// option without a value is ignored, and a repeated option keeps its last value: "serve --delay
// 3000 --key" yields just --delay = 3000.
std::map<std::string, std::string> parse_args(int argc, char** argv) {
    std::map<std::string, std::string> a;
    for (int i = 1; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
    return a;
}

// Falls back to `d` when the option is absent. An option given as an empty string counts as
// present and comes back empty.
std::string arg(const std::map<std::string, std::string>& a, const std::string& k, const std::string& d) {
    auto it = a.find(k);
    return it == a.end() ? d : it->second;
}

// User plus system time of the whole process, summed over its threads. It is a running total, so a
// caller measures a span by subtracting two readings.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

long peak_rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The 6 skips past "VmHWM:"; atol then passes over the blanks and stops at the unit after
        // the number. The figure is the peak since the process began, and 0 means the line was not
        // found.
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Takes the samples by value because it sorts them, leaving the caller's order intact. An empty
// set gives 0, which looks the same as a real result of zero.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Nearest rank, by rounding p * (n - 1). With 450 samples, p = 0.99 gives 444.51 + 0.5, so
    // index 445; p = 0 gives the smallest and p = 1 the largest. The min keeps the index inside
    // the vector.
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

// Publishes metadata, headers and a real-time synthetic stream; each coded video frame carries
// its index in bytes 2..5 and its send time goes into `sent`.
asio::awaitable<void> publish_synthetic(std::shared_ptr<rtmp::RelayForwarder> encoder, double seconds,
                                        int64_t delay_ms, size_t frame_bytes, std::vector<double>* sent) {
    // With no connection `sent` stays empty, so the accuracy report shows 0 frames rather than a
    // run of missing ones.
    if (!co_await encoder->connect()) co_return;
    routing::MetadataMap meta;
    meta.set("width", 1280.0);
    meta.set("height", 720.0);
    meta.set("framerate", 30.0);
    co_await encoder->send_metadata(share(routing::encode_amf0_metadata(meta)));
    // Byte 1 is 0 in a sequence header and 1 in a coded frame. This body is 6 bytes long, so that
    // byte alone keeps the destination from reading a frame index out of it.
    const Bytes video_header{0x17, 0x00, 0x01, 0x64, 0x00, 0x1F};
    const Bytes audio_header{0xAF, 0x00, 0x12, 0x10};
    co_await encoder->send_video(share(video_header), 0);
    co_await encoder->send_audio(share(audio_header), 0);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Frames are due at fixed offsets from this instant, not a fixed wait after the previous one,
    // so time spent sending does not add up to drift. Frame 45 is due at t0 + 1,500,000
    // microseconds.
    const auto t0 = std::chrono::steady_clock::now();
    const int frames = static_cast<int>(seconds * 30);
    int audio_sent = 0;
    for (int i = 0; i < frames; ++i) {
        timer.expires_at(t0 + std::chrono::microseconds(static_cast<int64_t>(i * 1e6 / 30)));
        co_await timer.async_wait(asio::use_awaitable);
        Bytes body(frame_bytes, 0x42);
        // A key frame (0x17) once every 30 frames, that is once a second, and inter frames (0x27)
        // in between.
        body[0] = i % 30 == 0 ? 0x17 : 0x27;
        body[1] = 0x01;
        // The index goes in high byte first, and run_accuracy's on_video puts it together in the
        // same order; change both or neither. Frame 300 is stored as 00 00 01 2C.
        body[2] = uint8_t(i >> 24);
        body[3] = uint8_t(i >> 16);
        body[4] = uint8_t(i >> 8);
        body[5] = uint8_t(i);
        // Taken before the send, so time spent inside send_video counts towards the measured
        // delay. One push per pass keeps sent[i] lined up with the index written in the body.
        sent->push_back(monotonic_now());
        // The timestamp is computed from the index each time, so truncation does not build up: 0,
        // 33, 66, 100 ms.
        co_await encoder->send_video(share(std::move(body)), i * 1000 / 30);
        // AAC frames of 1024 samples at 44.1 kHz, interleaved.
        while (audio_sent * 1024.0 / 44100.0 <= i / 30.0) {
            // Sends the audio that has fallen due by this video frame. Audio frames lie about 23.2
            // ms apart, so video frames 0, 1 and 2 each bring one and frame 3, at 100 ms, brings
            // two (69.7 and 92.9 ms). At 372 bytes each this comes to about 128 kbit/s.
            Bytes aac(372, 0x21);
            aac[0] = 0xAF;
            aac[1] = 0x01;
            co_await encoder->send_audio(share(std::move(aac)), static_cast<int64_t>(audio_sent * 1024000.0 / 44100.0));
            ++audio_sent;
        }
    }
    // Let the last frames come out of the delay before the encoder leaves.
    timer.expires_after(std::chrono::milliseconds(delay_ms + 500));
    co_await timer.async_wait(asio::use_awaitable);
    co_await encoder->disconnect();
}

// ---- accuracy ----

int run_accuracy(const std::map<std::string, std::string>& a) {
    const int64_t delay_ms = std::stoll(arg(a, "--delay", "2000"));
    const double seconds = std::stod(arg(a, "--seconds", "15"));
    // Works out to 25,000 bytes per frame, the 6 bytes of tag header and index included.
    const size_t frame_bytes = 6'000'000 / 8 / 30;  // 6 Mbit/s of video at 30 fps

    // The controller runs on service_io, while the encoder and the destination share peer_io. Each
    // loop has one thread, so `sent` and `arrival` are both written by the peer thread and need no
    // lock.
    asio::io_context service_io, peer_io;
    // The guards keep run() from returning while a loop has nothing to do, as is the case when the
    // threads start before any coroutine is spawned.
    auto service_work = asio::make_work_guard(service_io);
    auto peer_work = asio::make_work_guard(peer_io);

    // Destination: arrival time per frame index.
    std::vector<double> arrival;
    rtmp::IngestConfig dest_cfg;
    dest_cfg.bind_port = 0;
    {
        // A port of our own choosing that is free now.
        asio::ip::tcp::acceptor probe(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
        // Binding to port 0 lets the system pick a port. The inner scope closes the probe, which
        // frees the port for the server to bind later.
        dest_cfg.bind_port = probe.local_endpoint().port();
    }
    rtmp::IngestCallbacks cb;
    cb.on_video = [&](const std::string&, SharedBytes body, int64_t) -> asio::awaitable<void> {
        // Lets coded frames through and leaves out sequence headers and bodies too short to hold
        // an index.
        if (body && body->size() >= 6 && (*body)[1] == 1) {
            const uint32_t idx = (uint32_t((*body)[2]) << 24) | (uint32_t((*body)[3]) << 16) |
                                 (uint32_t((*body)[4]) << 8) | (*body)[5];
            // Indexes that were skipped over are filled with 0, which the evaluation reads as
            // "never arrived". If frame 7 comes right after frame 4, entries 5 and 6 stay 0 unless
            // they turn up later.
            if (arrival.size() <= idx) arrival.resize(idx + 1, 0);
            // A frame that arrives twice keeps the later time.
            arrival[idx] = monotonic_now();
        }
        co_return;
    };
    rtmp::IngestServer dest(dest_cfg, cb);

    routing::MediaConfig config;
    {
        asio::ip::tcp::acceptor probe(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
        config.ingest_port = probe.local_endpoint().port();
    }
    config.relay_timing.publish_reply_timeout_second = 0.3;
    StreamController controller(config);
    // Set up before either loop thread exists, so no coroutine is running on the controller yet.
    controller._use_custom_rtmp = true;
    controller._custom_rtmp_server = "rtmp://127.0.0.1:" + std::to_string(dest_cfg.bind_port) + "/live";
    controller._custom_stream_key = "bench";
    controller._change_delay(delay_ms);

    std::thread service_thread([&] { service_io.run(); });
    std::thread peer_thread([&] { peer_io.run(); });
    std::promise<void> started;
    // The handler runs whether start() returned or threw, so the wait below ends in both cases.
    // Controller and destination are each waited for before the encoder connects.
    asio::co_spawn(service_io, controller.start(), [&](std::exception_ptr) { started.set_value(); });
    started.get_future().wait();
    std::promise<void> dest_started;
    asio::co_spawn(peer_io, dest.start(), [&](std::exception_ptr) { dest_started.set_value(); });
    dest_started.get_future().wait();

    std::vector<double> sent;
    rtmp::RelayTiming timing;
    timing.publish_reply_timeout_second = 0.3;
    // The relay client stands in for the encoder here: it publishes to the controller's ingest
    // port, not to the destination.
    auto encoder = std::make_shared<rtmp::RelayForwarder>(
        "rtmp://127.0.0.1:" + std::to_string(config.ingest_port) + "/live", "obs", 1, timing);
    std::promise<void> done;
    asio::co_spawn(peer_io, publish_synthetic(encoder, seconds, delay_ms, frame_bytes, &sent),
        [&](std::exception_ptr) { done.set_value(); });
    // Returns after the last frames have had the delay plus 500 ms to come out, since
    // publish_synthetic waits that long before it disconnects.
    done.get_future().wait();

    std::promise<void> stopped;
    // The controller stops first, while the destination is still up to receive from its relay.
    asio::co_spawn(service_io, controller.stop(), [&](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait();
    std::promise<void> dest_stopped;
    asio::co_spawn(peer_io, dest.stop(), [&](std::exception_ptr) { dest_stopped.set_value(); });
    dest_stopped.get_future().wait();
    // Both loops are still running here, so handlers left over from the two stops get a chance to
    // run before the loops are halted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    service_work.reset();
    peer_work.reset();
    service_io.stop();
    peer_io.stop();
    // Once both threads are joined, this thread can read `sent` and `arrival` without a lock.
    service_thread.join();
    peer_thread.join();

    std::vector<double> error_ms;
    size_t missing = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (i < arrival.size() && arrival[i] > 0) {
            // Both times come from the same clock, in seconds. Sent at 10.000 and arrived at
            // 12.004 with a 2000 ms delay gives an error of +4 ms; a negative value means the
            // frame came out early.
            error_ms.push_back((arrival[i] - sent[i]) * 1000.0 - static_cast<double>(delay_ms));
        } else {
            // Lost frames are counted here and left out of the percentiles, so the two figures
            // have to be read together.
            ++missing;
        }
    }
    std::printf(
        "{\"case\": \"delay_accuracy\", \"delay_ms\": %lld, \"frames\": %zu, \"missing\": %zu, \"median_ms\": %.2f, "
        "\"p99_ms\": %.2f, \"min_ms\": %.2f, \"max_ms\": %.2f, \"target_median_abs_ms\": 5}\n",
        static_cast<long long>(delay_ms), sent.size(), missing, percentile(error_ms, 0.5), percentile(error_ms, 0.99),
        percentile(error_ms, 0.0), percentile(error_ms, 1.0));
    return 0;
}

// ---- serve ----

struct Snapshot {
    // The first three add video and audio together from the stream's buffer; relay_sent comes from
    // the relay's own packet count.
    uint64_t received = 0, released = 0, dropped = 0, relay_sent = 0;
};

int run_serve(const std::map<std::string, std::string>& a) {
    routing::MediaConfig config;
    config.ingest_port = std::stoi(arg(a, "--ingest-port", "19350"));
    config.relay_timing.publish_reply_timeout_second = 0.3;
    asio::io_context io;
    StreamController controller(config);
    controller._use_custom_rtmp = true;
    controller._custom_rtmp_server = arg(a, "--dest", "rtmp://127.0.0.1:1935/live");
    controller._custom_stream_key = arg(a, "--key", "bench");
    controller._change_delay(std::stoll(arg(a, "--delay", "2000")));

    std::map<std::string, Snapshot> last;  // the latest snapshot of each stream while it had a relay
    asio::signal_set signals(io, SIGINT, SIGTERM);
    bool stopping = false;
    // The order matters: `stopping` ends the polling loop at its next check, and the io_context is
    // halted once controller.stop() has finished, which lets run() return. The wait is armed once,
    // so a second signal does not start another stop. All of this runs on the one thread inside
    // io.run(), so the flag and `last` need no lock.
    signals.async_wait([&](const boost::system::error_code&, int) {
        stopping = true;
        asio::co_spawn(io, controller.stop(), [&](std::exception_ptr) { io.stop(); });
    });
    asio::co_spawn(io, controller.start(), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(io);
            while (!stopping) {
                for (auto& stream : controller._running_streams()) {
                    auto relay = stream->relay();
                    // A stream without a relay keeps its earlier snapshot, so frames its buffer
                    // releases after the relay has gone do not count as a gap.
                    if (!relay) continue;
                    // Buffer and relay counters are read with no co_await between them, which
                    // keeps the two sides of the comparison close in time.
                    const auto s = stream->buffer->stats();
                    Snapshot snap;
                    snap.received = s.video.frames_received + s.audio.frames_received;
                    snap.released = s.video.frames_sent + s.audio.frames_sent;
                    snap.dropped = s.video.frames_dropped + s.audio.frames_dropped;
                    snap.relay_sent = relay->stats().packets_sent;
                    // Replaces the stream's previous entry instead of adding to it, since the
                    // counters are totals already.
                    last[stream->id()] = snap;
                }
                t.expires_after(std::chrono::milliseconds(200));
                co_await t.async_wait(asio::use_awaitable);
            }
        },
        asio::detached);
    // The baseline is taken after setup and before run(), so building the controller is not part
    // of the CPU and wall figures. The peak RSS does include it.
    const double cpu0 = cpu_seconds();
    const double wall0 = monotonic_now();
    io.run();
    const double cpu = cpu_seconds() - cpu0;
    const double wall = monotonic_now() - wall0;
    // The gap is taken per stream and never below zero, so a surplus in one stream cannot hide a
    // shortfall in another and the unsigned subtraction cannot wrap. Released 100 and sent 97 adds
    // 3; released 50 and sent 52 adds 0.
    uint64_t received = 0, released = 0, dropped = 0, gap = 0;
    for (auto& [id, s] : last) {
        received += s.received;
        released += s.released;
        dropped += s.dropped;
        // Frames released while the relay was connected but not sent (one snapshot of frames may
        // still be in flight; they are counted as a gap all the same).
        gap += s.released > s.relay_sent ? s.released - s.relay_sent : 0;
    }
    std::printf(
        "{\"streams\": %zu, \"cpu_s\": %.3f, \"wall_s\": %.3f, \"peak_rss_kb\": %ld, \"frames_received\": %llu, "
        "\"frames_released\": %llu, \"frames_dropped_by_buffer\": %llu, \"forward_gap\": %llu}\n",
        last.size(), cpu, wall, peak_rss_kb(), (unsigned long long)received, (unsigned long long)released,
        (unsigned long long)dropped, (unsigned long long)gap);
    return 0;
}

// ---- sink ----

int run_sink(const std::map<std::string, std::string>& a) {
    asio::io_context io;
    rtmp::IngestConfig cfg;
    cfg.bind_port = std::stoi(arg(a, "--port", "19360"));
    std::map<std::string, std::pair<uint64_t, uint64_t>> frames;  // session -> (video, audio)
    rtmp::IngestCallbacks cb;
    cb.on_video = [&](const std::string& id, SharedBytes, int64_t) -> asio::awaitable<void> {
        // The first frame of a session creates its entry at zero. A session that delivers no
        // frames therefore does not appear in the output.
        ++frames[id].first;
        co_return;
    };
    cb.on_audio = [&](const std::string& id, SharedBytes, int64_t) -> asio::awaitable<void> {
        ++frames[id].second;
        co_return;
    };
    rtmp::IngestServer server(cfg, cb);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The server finishes stopping before the loop is halted; `frames` is read after run() has
    // returned, when no callback can still change it.
    signals.async_wait([&](const boost::system::error_code&, int) {
        asio::co_spawn(io, server.stop(), [&](std::exception_ptr) { io.stop(); });
    });
    asio::co_spawn(io, server.start(), asio::detached);
    io.run();
    std::string sessions;
    // Sessions come out in the order of their ids, not of their arrival, and the ids themselves
    // are not printed.
    for (auto& [id, f] : frames) {
        sessions += (sessions.empty() ? "" : ", ") + std::string("{\"video\": ") + std::to_string(f.first) +
                    ", \"audio\": " + std::to_string(f.second) + "}";
    }
    std::printf("{\"sessions\": [%s]}\n", sessions.c_str());
    return 0;
}

}  // namespace

// Whole-stream figures against nginx-rtmp (integrity.cpp).
int run_integrity(const std::map<std::string, std::string>& a);

int main(int argc, char** argv) {
    log::set_level(spdlog::level::warn);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_routing accuracy|serve|sink|integrity [--option value]...\n");
        return 2;
    }
    const std::string mode = argv[1];
    // Shifting by one puts the mode word where parse_args expects the program name, so the pairs
    // begin right after it.
    const auto args = parse_args(argc - 1, argv + 1);
    if (mode == "accuracy") return run_accuracy(args);
    if (mode == "serve") return run_serve(args);
    if (mode == "sink") return run_sink(args);
    if (mode == "integrity") return run_integrity(args);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
