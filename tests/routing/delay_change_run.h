// One stream through a sequence of delay changes, against nginx's RTMP module, as a user lives
// it: an encoder publishes a file made beforehand (the encoder's own copy of every frame), the
// delay changes at set moments, nginx records what arrived and a viewer plays the live stream
// from nginx from before the first change to the end. Shared by the end-to-end test and the benchmark.
#pragma once

#include <csignal>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "support/delivered.h"

namespace tv::test {

// How the encoder makes its stream.
struct EncoderKind {
    const char* name;
    int fps;
    const char* preset;  // "": x264's default, with B-frames as encoders ship it
    bool zero_latency;
    int gop;  // frames from one key frame to the next
};

// x264's default preset at 60 fps with a key frame every 2 s; a zero-latency stream at 30 fps; a
// key frame every 10 s.
inline const EncoderKind kEncoders[] = {
    {"bframes_60fps", 60, "", false, 120},
    {"zerolatency_30fps", 30, "veryfast", true, 30},
    {"gop_10s", 30, "veryfast", true, 300},
};

// At `at` seconds after the publish the delay becomes `to_ms`, or the stream skips to live.
struct Step {
    double at;
    int64_t to_ms;
};
constexpr int64_t kSkipToLive = -1;

struct Sequence {
    const char* name;
    int64_t start_ms;
    std::vector<Step> steps;
};
inline void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

// The encoder's stream, `seconds` long: a moving pattern, and noise for audio, so that every frame
// differs from every other and can be found again by its bytes.
inline std::string make_source(const TempDir& dir, const EncoderKind& e, double seconds) {
    ffmpeg::PublishOptions o;
    o.url = dir.file(std::string(e.name) + ".flv");
    o.seconds = seconds;
    o.width = 320;
    o.height = 180;
    o.fps = e.fps;
    o.audio = ffmpeg::Audio::kAacNoise;
    o.preset = e.preset;
    o.zero_latency = e.zero_latency;
    o.gop = e.gop;
    Child child(ffmpeg::publish_argv(o), o.url + ".log");
    if (child.wait(180.0) != 0) throw std::runtime_error("the source did not encode: " + read_file(o.url + ".log"));
    return o.url;
}

struct SequenceOutcome {
    Delivered delivered;
    ordered_json status;                 // once the stream's session has ended
    std::vector<std::string> recordings;
    std::vector<std::string> recording_messages;  // ffmpeg's messages playing each recording
    std::string viewer_messages;         // what the live viewer's ffmpeg said
    ffmpeg::Tally viewer;                // the frames the viewer took
    std::string failure;                 // the run could not be completed
};

// Publishes `source` with `seq`'s delay changes; nginx records into `rec`.
inline SequenceOutcome run_sequence(const std::string& source, const Sequence& seq, const TempDir& rec) {
    SequenceOutcome out;
    NginxRtmp::Options options = recording_nginx(rec, true);
    // A player starts on a key frame, and is told when the stream stops (it ends there).
    options.app_directives += " wait_key on; play_restart on;";
    NginxRtmp nginx(options);
    if (!nginx.start()) {
        out.failure = "nginx did not start: " + nginx.error_log();
        return out;
    }
    const std::string key = "changes-key";
    Service s([&](StreamController& c) {
        to_nginx(c, nginx, false, key);
        c._change_delay(seq.start_ms);
    });
    TempDir viewing;
    Child encoder({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", source, "-c", "copy",
                   "-flvflags", "no_duration_filesize", "-f", "flv", s.ingest_url(key)},
                  viewing.file("encoder.log"));
    const double published = monotonic_now();
    // The viewer opens the channel once the stream is on it, before the first change, as a player
    // does: nginx starts it on a key frame with the headers in force.
    if (!wait_until([&] { return !recordings(rec).empty() && ffmpeg::holds_coded_frame(recordings(rec)[0]); },
                    static_cast<double>(seq.start_ms) / 1000.0 + 10.0)) {
        out.failure = "nothing reached nginx";
        return out;
    }
    const std::string viewer_copy = viewing.file("viewer.flv");
    std::vector<std::string> viewer_argv = ffmpeg::playback_argv(nginx.url("live") + "/" + key);
    // A viewer that joins mid-stream starts at whichever audio frame nginx hands it first, so its
    // video sits at any phase against a frame-rate grid counted from there; ffmpeg's decode to a
    // guessed constant rate would then round two frames into one tick of its own making (the same
    // happens to an encoder published straight to nginx). A player shows each frame at its own
    // time: the viewer decodes in the stream's own millisecond time base, where a timestamp that
    // stands still or goes back is still reported.
    viewer_argv.insert(viewer_argv.end() - 3, {"-enc_time_base", "-1"});
    viewer_argv.insert(viewer_argv.end(), {"-map", "0", "-c", "copy", "-f", "flv", viewer_copy});
    Child viewer(viewer_argv, viewing.file("viewer.log"));
    if (!wait_for_player(nginx, key)) {
        out.failure = "the viewer did not start playing";
        return out;
    }
    int64_t longest = seq.start_ms;
    for (const auto& step : seq.steps) {
        sleep_s(std::max(0.0, published + step.at - monotonic_now()));
        s.on_loop([&] {
            if (step.to_ms == kSkipToLive) {
                s.controller()._goto_live();
            } else {
                s.controller()._change_delay(step.to_ms);
            }
        });
        longest = std::max(longest, step.to_ms);
    }
    if (encoder.wait(120.0) != 0) {
        out.failure = "the encoder failed: " + read_file(viewing.file("encoder.log"));
        return out;
    }
    if (!wait_until([&] { return relays_gone(s); }, static_cast<double>(longest) / 1000.0 + 30.0)) {
        out.failure = "the session did not end after the stream";
        return out;
    }
    out.status = s.on_loop([&] { return s.service()._api_status().body; });
    // The stream has ended at nginx, and so has the viewer.
    if (viewer.wait(10.0) != 0) out.viewer_messages += "(the viewer did not end cleanly)\n";
    nginx.stop();
    out.viewer_messages = read_file(viewing.file("viewer.log")) + out.viewer_messages;
    try {
        out.viewer = ffmpeg::tally(viewer_copy);
    } catch (const std::exception& e) {
        out.viewer_messages += std::string("(the viewer's copy: ") + e.what() + ")\n";
    }
    out.recordings = recordings(rec);
    for (const auto& file : out.recordings) out.recording_messages.push_back(ffmpeg::playback_messages(file));
    out.delivered = delivered(source, out.recordings);
    return out;
}

// A figure of the status's `figures`, -1 when the status has none of that name.
inline int64_t figure(const ordered_json& status, const char* name) {
    const auto& f = status.contains("figures") ? status["figures"] : ordered_json::object();
    return f.contains(name) && f[name].is_number() ? f[name].get<int64_t>() : -1;
}

}  // namespace tv::test
