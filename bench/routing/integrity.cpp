// Whole-stream figures against nginx-rtmp: a recorded file published at its own pace by ffmpeg
// into a controller (custom mode), nginx recording what the relay delivered.
//   stream start: frames missing at nginx, first-frame lag (nginx's first frame minus the
//                 ingest's first frame) minus the delay.
//   renewal:      nginx killed mid-stream and restarted after --down seconds: frames missing,
//                 video frames that arrived twice, and the gap (last frame before the kill to
//                 the first after the restart).
//   restart:      the encoder stops and publishes again --pause seconds later, within the delay:
//                 frames of the second publish missing at nginx.
//   late_destination: nginx starts only --late seconds after the encoder's first frame: frames
//                 missing from the first key frame nginx recorded on, and whether the headers came.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "control/control_service.h"
#include "routing/stream_controller.h"

namespace asio = boost::asio;
using namespace tv;

namespace {

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

bool port_open(int port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    return !ec;
}

pid_t start_nginx(const std::string& dir, int port) {
    const pid_t pid = spawn({"nginx", "-p", dir + "/", "-c", "nginx.conf", "-e", "error.log"});
    for (int i = 0; i < 200 && !port_open(port); ++i) sleep_s(0.01);
    return pid;
}

struct Count {
    size_t video = 0, audio = 0;
};

// Calls `fn(type, body)` for each whole tag of an FLV file that may still be growing (a tag
// still being written ends the walk); `body` is the tag's bytes in `file`.
template <class F>
void for_each_tag(const std::string& path, F fn) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = 13;
    while (pos + 13 <= b.size()) {
        const uint8_t type = b[pos] & 0x1F;
        const size_t size = (size_t{b[pos + 1]} << 16) | (size_t{b[pos + 2]} << 8) | b[pos + 3];
        if (pos + 11 + size > b.size()) break;
        fn(type, std::span<const uint8_t>(b.data() + pos + 11, size));
        pos += 11 + size + 4;
    }
}

// An AVC or AAC sequence header rather than a coded frame.
bool sequence_header(uint8_t type, std::span<const uint8_t> body) {
    if (body.size() < 2) return false;
    return (type == 9 && (body[0] & 0x0F) == 7 && body[1] == 0) || (type == 8 && (body[0] >> 4) == 10 && body[1] == 0);
}

// Coded frames (sequence headers left out) of an FLV file that may still be growing.
Count count_frames(const std::string& path) {
    Count c;
    for_each_tag(path, [&](uint8_t type, std::span<const uint8_t> body) {
        if (sequence_header(type, body)) return;
        if (type == 9) ++c.video;
        if (type == 8) ++c.audio;
    });
    return c;
}

// Coded video bodies of a recording (each frame of the test pattern differs from the others).
std::multiset<std::vector<uint8_t>> video_bodies(const std::string& path) {
    std::multiset<std::vector<uint8_t>> out;
    for_each_tag(path, [&](uint8_t type, std::span<const uint8_t> body) {
        if (type == 9 && body.size() >= 2 && !sequence_header(type, body)) out.emplace(body.begin(), body.end());
    });
    return out;
}

std::vector<std::string> recordings(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".flv") out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

Count count_all(const std::string& dir) {
    Count c;
    for (const auto& f : recordings(dir)) {
        const Count one = count_frames(f);
        c.video += one.video;
        c.audio += one.audio;
    }
    return c;
}

template <class F>
auto on_loop(asio::io_context& io, F f) -> decltype(f()) {
    std::promise<decltype(f())> p;
    asio::post(io, [&] { p.set_value(f()); });
    return p.get_future().get();
}

}  // namespace

int run_integrity(const std::map<std::string, std::string>& a) {
    auto arg = [&](const std::string& k, const std::string& d) {
        auto it = a.find(k);
        return it == a.end() ? d : it->second;
    };
    const std::string dir = arg("--nginx-dir", "");  // holds nginx.conf; recordings go to dir/rec
    const int nginx_port = std::stoi(arg("--nginx-port", "0"));
    const int ingest_port = std::stoi(arg("--ingest-port", "0"));
    const std::string file = arg("--file", "");
    const int64_t delay_ms = std::stoll(arg("--delay", "0"));
    const double kill_at = std::stod(arg("--kill-at", "0"));
    const double down = std::stod(arg("--down", "0"));
    const double pause = std::stod(arg("--pause", "-1"));  // >= 0: publish again after this pause
    const double late = std::stod(arg("--late", "0"));
    if (dir.empty() || nginx_port == 0 || ingest_port == 0 || file.empty()) {
        std::fprintf(stderr, "integrity needs --nginx-dir --nginx-port --ingest-port --file\n");
        return 2;
    }
    const std::string rec = dir + "/rec";
    std::filesystem::create_directories(rec);
    const Count sent = count_frames(file);

    pid_t nginx = late > 0 ? -1 : start_nginx(dir, nginx_port);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    ServiceConfig config;
    config.settings_dir = dir;
    config.ingest_port = ingest_port;
    config.web_port = 0;
    config.web_dir = dir;  // no pages are served here
    control::ControlService control(config);
    StreamController& controller = control.controller();
    controller._use_custom_rtmp = true;
    controller._custom_rtmp_server = "rtmp://127.0.0.1:" + std::to_string(nginx_port) + "/live";
    controller._custom_stream_key = "bench";
    controller._change_delay(delay_ms);
    std::thread service([&] { io.run(); });
    {
        std::promise<void> started;
        asio::co_spawn(io, controller.start(), [&](std::exception_ptr) { started.set_value(); });
        started.get_future().wait();
    }

    const std::vector<std::string> encoder_argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i",
                                                file, "-c", "copy", "-flvflags", "no_duration_filesize", "-f", "flv",
                                                "rtmp://127.0.0.1:" + std::to_string(ingest_port) + "/live/bench"};
    pid_t encoder = spawn(encoder_argv);
    double encoder_first = 0, destination_first = 0, killed_at = 0, restarted_at = 0;
    double last_arrival_before_kill = 0, first_arrival_after = 0;
    size_t frames_seen = 0;
    std::shared_ptr<MediaSyncBuffer> buffer;
    const double give_up = monotonic_now() + 120.0;
    int status = 0;
    bool encoder_done = false;
    bool restarted = false;
    while (monotonic_now() < give_up && !encoder_done) {
        const double now = monotonic_now();
        if (!buffer) {
            buffer = on_loop(io, [&]() -> std::shared_ptr<MediaSyncBuffer> {
                for (auto& stream : controller._running_streams()) {
                    if (stream->buffer->is_running()) return stream->buffer;
                }
                return nullptr;
            });
        }
        if (encoder_first == 0 && buffer) {
            const auto st = buffer->stats();
            if (st.video.frames_received + st.audio.frames_received > 0) encoder_first = now;
        }
        const Count c = count_all(rec);
        const size_t total = c.video + c.audio;
        if (total > frames_seen) {
            if (destination_first == 0) destination_first = now;
            if (killed_at == 0) last_arrival_before_kill = now;
            if (restarted_at > 0 && first_arrival_after == 0) first_arrival_after = now;
            frames_seen = total;
        }
        if (late > 0 && nginx < 0 && encoder_first > 0 && now >= encoder_first + late) nginx = start_nginx(dir, nginx_port);
        if (kill_at > 0 && killed_at == 0 && encoder_first > 0 && now >= encoder_first + kill_at) {
            ::kill(nginx, SIGKILL);
            waitpid(nginx, &status, 0);
            killed_at = now;
        }
        if (killed_at > 0 && restarted_at == 0 && now >= killed_at + down) {
            nginx = start_nginx(dir, nginx_port);
            restarted_at = monotonic_now();
        }
        encoder_done = waitpid(encoder, &status, WNOHANG) == encoder;
        if (encoder_done && pause >= 0 && !restarted) {
            // Stop and start again, well within the delay.
            sleep_s(pause);
            encoder = spawn(encoder_argv);
            restarted = true;
            encoder_done = false;
        }
        sleep_s(0.002);
    }
    // The delayed tail drains before the session closes.
    const double tail_end = monotonic_now() + static_cast<double>(delay_ms) / 1000.0 + 10.0;
    while (monotonic_now() < tail_end) {
        const bool gone = on_loop(io, [&] { return controller._streams_with_relay().empty(); });
        if (gone) break;
        sleep_s(0.05);
    }
    {
        std::promise<void> stopped;
        asio::co_spawn(io, controller.stop(), [&](std::exception_ptr) { stopped.set_value(); });
        stopped.get_future().wait();
    }
    sleep_s(0.3);
    work.reset();
    io.stop();
    service.join();
    ::kill(nginx, SIGQUIT);
    waitpid(nginx, &status, 0);

    const Count got = count_all(rec);
    const long missing_video = static_cast<long>(sent.video) - static_cast<long>(got.video);
    const long missing_audio = static_cast<long>(sent.audio) - static_cast<long>(got.audio);
    // Video frames of the source by body, and the source's places of those nginx recorded.
    const auto source_places = [&] {
        std::map<std::vector<uint8_t>, size_t> place;
        size_t n = 0;
        for_each_tag(file, [&](uint8_t type, std::span<const uint8_t> body) {
            if (type == 9 && body.size() >= 2 && !sequence_header(type, body)) place.emplace(std::vector<uint8_t>(body.begin(), body.end()), n++);
        });
        return std::make_pair(place, n);
    };
    if (late > 0) {
        const auto [place, count] = source_places();
        std::set<size_t> got_places;
        bool headers = false;
        for (const auto& f : recordings(rec)) {
            for_each_tag(f, [&](uint8_t type, std::span<const uint8_t> body) {
                if (sequence_header(type, body) && type == 9) headers = true;
                const auto it = type == 9 ? place.find(std::vector<uint8_t>(body.begin(), body.end())) : place.end();
                if (it != place.end()) got_places.insert(it->second);
            });
        }
        const size_t first = got_places.empty() ? count : *got_places.begin();
        std::printf(
            "{\"case\": \"late_destination\", \"delay_ms\": %lld, \"late_s\": %.1f, \"video_frames_sent\": %zu, "
            "\"video_header_recorded\": %s, \"first_recorded_frame\": %zu, \"frames_missing_after_it\": %zu, "
            "\"target_frames_missing_after_it\": 0}\n",
            static_cast<long long>(delay_ms), late, count, headers ? "true" : "false", first,
            count - first - got_places.size());
    } else if (pause >= 0) {
        // The first publish arrived whole (checked by stream_start); what is short is the second's.
        std::printf(
            "{\"case\": \"restart_within_delay\", \"delay_ms\": %lld, \"pause_s\": %.1f, \"frames_sent\": %zu, "
            "\"frames_missing_second_publish_video\": %ld, \"frames_missing_second_publish_audio\": %ld, "
            "\"target_frames_missing\": 0}\n",
            static_cast<long long>(delay_ms), pause, 2 * (sent.video + sent.audio),
            2 * static_cast<long>(sent.video) - static_cast<long>(got.video),
            2 * static_cast<long>(sent.audio) - static_cast<long>(got.audio));
    } else if (kill_at > 0) {
        // Video frames by identity: missing from both recordings, or in both.
        size_t twice = 0;
        const auto files = recordings(rec);
        std::vector<std::multiset<std::vector<uint8_t>>> per_file;
        for (const auto& f : files) per_file.push_back(video_bodies(f));
        long missing_by_body = 0;
        for (const auto& body : video_bodies(file)) {
            size_t in = 0;
            for (const auto& one : per_file) in += one.count(body) > 0 ? 1 : 0;
            if (in == 0) ++missing_by_body;
            if (in > 1) ++twice;
        }
        std::printf(
            "{\"case\": \"renewal\", \"delay_ms\": %lld, \"down_s\": %.1f, \"frames_sent\": %zu, \"frames_missing_video\": "
            "%ld, \"frames_missing_audio\": %ld, \"frames_sent_twice_video\": %zu, \"gap_ms\": %.0f, \"outage_ms\": %.0f, "
            "\"target_frames_missing\": 0, \"target_frames_sent_twice_max\": 30}\n",
            static_cast<long long>(delay_ms), down, sent.video + sent.audio, missing_by_body,
            std::max<long>(0, missing_audio), twice,
            first_arrival_after > 0 ? (first_arrival_after - last_arrival_before_kill) * 1000.0 : -1.0,
            (restarted_at - killed_at) * 1000.0);
    } else {
        const double lag = destination_first > 0 && encoder_first > 0 ? (destination_first - encoder_first) * 1000.0 : -1;
        std::printf(
            "{\"case\": \"stream_start\", \"delay_ms\": %lld, \"frames_sent\": %zu, \"frames_missing_video\": %ld, "
            "\"frames_missing_audio\": %ld, \"first_frame_lag_ms\": %.0f, \"lag_minus_delay_ms\": %.0f, "
            "\"target_frames_missing\": 0, \"target_abs_lag_minus_delay_ms\": 100}\n",
            static_cast<long long>(delay_ms), sent.video + sent.audio, missing_video, missing_audio, lag,
            lag - static_cast<double>(delay_ms));
    }
    return 0;
}
