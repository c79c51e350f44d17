// End-to-end helpers: the service as the program runs it (the shared harness), ffmpeg as the
// encoder and as the reader of what reached the destination.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "common/clock.h"
#include "common/log.h"
#include "routing/stream_controller.h"
#include "support/ffmpeg.h"
#include "support/nginx.h"
#include "support/running_service.h"
#include "support/support.h"

namespace tv::test {

inline void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The service as the program runs it, from the shared harness.
using Service = RunningService;

// ffmpeg publishing a generated pattern and tone in real time.
inline std::unique_ptr<Child> publish(const std::string& url, double seconds, const std::string& size = "640x360",
                                      const std::string& log = "") {
    return std::make_unique<Child>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
                                 "testsrc2=size=" + size + ":rate=30", "-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds), "-c:v",
                                 "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-g",
                                 "30", "-c:a", "aac", "-b:a", "128k", "-ar", "44100", "-flvflags",
                                 "no_duration_filesize", "-f", "flv", url},
        log);
}

// ffmpeg reading a stream from the destination into an FLV file. Each packet is written out whole
// as it comes, so the file can be read while the reader still waits on the stream.
inline std::unique_ptr<Child> record(const std::string& url, const std::string& file, const std::string& log = "") {
    return std::make_unique<Child>(std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-y",
                                                            "-rw_timeout", "30000000", "-i", url, "-c", "copy",
                                                            "-flush_packets", "1", "-f", "flv", file},
                                   log);
}

// Waits until nginx has a player on `key`: a reader that joins after the stream began starts
// its video only at the next key frame. Whether it came within `timeout_s`.
inline bool wait_for_player(NginxRtmp& nginx, const std::string& key, double timeout_s = 30.0) {
    const double end = monotonic_now() + timeout_s;
    while (monotonic_now() < end) {
        if (nginx.error_log().find("play: name='" + key + "'") != std::string::npos) return true;
        sleep_s(0.01);
    }
    return false;
}

// Output of a program run to its end (stdout and stderr together).
inline std::string run_capture(const std::vector<std::string>& argv, const TempDir& dir, int* status = nullptr) {
    const std::string out = dir.file("capture.txt");
    Child child(argv, out);
    const int st = child.wait(60.0);
    if (status) *status = st;
    return read_file(out);
}

struct ProbedPacket {
    std::string type;  // "video" or "audio"
    double pts = 0;
};

// Packets of a file in file order, from ffprobe.
inline std::vector<ProbedPacket> probe_packets(const std::string& file, const TempDir& dir) {
    const std::string text = run_capture({"ffprobe", "-v", "error", "-show_entries", "packet=codec_type,pts_time",
                                          "-of", "csv=p=0", file},
                                         dir);
    std::vector<ProbedPacket> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        ProbedPacket p;
        p.type = line.substr(0, comma);
        try {
            p.pts = std::stod(line.substr(comma + 1));
        } catch (...) {
            continue;
        }
        out.push_back(p);
    }
    return out;
}

// What a read-back must show: both media, playing with no message, timestamps never backwards per type,
// audio and video in step. Returns the seconds of video read back.
// `start_gap` bounds how far apart the first video and audio packets may be: a reader that joins
// a running stream starts its video at the next key frame (one second apart here).
inline double check_readback(const std::string& file, const TempDir& dir, const std::string& size = "640x360",
                             double start_gap = 0.5) {
    const std::string streams = run_capture({"ffprobe", "-v", "error", "-show_entries",
                                             "stream=codec_name,width,height", "-of", "compact", file},
                                            dir);
    EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
    const auto x = size.find('x');
    EXPECT_NE(streams.find("width=" + size.substr(0, x) + "|height=" + size.substr(x + 1)), std::string::npos)
        << streams;
    int status = -1;
    EXPECT_EQ(ffmpeg::playback_messages(file, &status), "");
    EXPECT_EQ(status, 0);

    const auto packets = probe_packets(file, dir);
    double last_video = -1, last_audio = -1, first_video = -1, first_audio = -1;
    size_t backwards = 0;
    for (const auto& p : packets) {
        double& last = p.type == "video" ? last_video : last_audio;
        double& first = p.type == "video" ? first_video : first_audio;
        if (first < 0) first = p.pts;
        if (p.pts < last) ++backwards;
        last = p.pts;
    }
    EXPECT_EQ(backwards, 0u);
    EXPECT_GE(first_video, 0);
    EXPECT_GE(first_audio, 0);
    // In step: both media cover the same span of time.
    EXPECT_NEAR(last_video, last_audio, 0.5);
    EXPECT_NEAR(first_video, first_audio, start_gap);
    return last_video - first_video;
}

// Whether no stream has a session left (open, opening or being renewed).
inline bool relays_gone(Service& s) {
    return s.on_loop([&] { return s.controller()._streams_with_relay().empty(); });
}

// Runs each case on a thread of its own, all at once (streams are paced in real time: one after
// another would only add up their waiting); an escaped exception fails the test.
inline void run_side_by_side(const std::vector<std::function<void()>>& cases) {
    std::vector<std::thread> runs;
    for (const auto& k : cases) {
        runs.emplace_back([&k] {
            try {
                k();
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    }
    for (auto& t : runs) t.join();
}

// The same with one case of a table each (cases named by their `name`).
template <class Cases, class Run>
void run_each_side_by_side(const Cases& cases, const Run& run) {
    std::vector<std::function<void()>> runs;
    for (const auto& k : cases) {
        runs.push_back([&run, &k] {
            SCOPED_TRACE(k.name);
            run(k);
        });
    }
    run_side_by_side(runs);
}

inline bool have_peers() {
    return NginxRtmp::available() && have_program("ffmpeg") && have_program("ffprobe");
}

// ---- whole-stream helpers (recorded sources, nginx recordings) ----

// A recorded test pattern with tone, made once per test run.
inline std::string record_source(const TempDir& dir, double seconds) {
    ffmpeg::PublishOptions o;
    o.url = dir.file("source.flv");
    o.seconds = seconds;
    o.width = 320;
    o.height = 180;
    Child child(ffmpeg::publish_argv(o), dir.file("source.log"));
    EXPECT_EQ(child.wait(120.0), 0) << read_file(dir.file("source.log"));
    return o.url;
}

// ffmpeg sending a file at its own pace, unchanged.
inline std::unique_ptr<Child> publish_file(const std::string& file, const std::string& url) {
    return std::make_unique<Child>(std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-nostdin", "-loglevel", "error",
                                                            "-re", "-i", file, "-c", "copy", "-flvflags",
                                                            "no_duration_filesize", "-f", "flv", url});
}

inline NginxRtmp::Options recording_nginx(const TempDir& dir, bool unique) {
    NginxRtmp::Options o;
    o.app_directives = "record all; record_path " + dir.path() + "; record_unique " + (unique ? "on" : "off") + ";";
    return o;
}

inline void to_nginx(StreamController& c, const NginxRtmp& nginx, bool direct, const std::string& key) {
    if (direct) {
        // The streaming service's ingest host, pointed at nginx; the key is the encoder's.
        c._use_custom_rtmp = false;
        c._ingest_host_setting = "127.0.0.1:" + std::to_string(nginx.port());
    } else {
        c._use_custom_rtmp = true;
        c._custom_rtmp_server = nginx.url("live");
        c._custom_stream_key = key;
    }
}

inline std::vector<std::string> recordings(const TempDir& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        if (e.path().extension() == ".flv") out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// nginx names unique recordings by the second: a restart waits for the next one, so the
// renewed session's recording is a file of its own.
inline void next_wall_second() {
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) sleep_s(0.01);
}

}  // namespace tv::test
