// ffmpeg as a real peer in tests: a publishing encoder (optionally writing the same packets to
// an FLV file through the tee muxer), a recorder that copies an RTMP stream to FLV, and an FLV
// reader to compare what arrived with what was sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace tv::test::ffmpeg {

enum class Audio {
    kAacSine,    // aac of a sine tone
    kAacSilent,  // aac of silence (ffmpeg then starts many audio messages with type-3 headers)
    kMp3Sine,    // mp3 of a sine tone (likewise)
    kAacNoise,   // aac of noise: every audio frame differs, so each can be found again
    kNone,
};

struct PublishOptions {
    std::string url;          // e.g. rtmp://127.0.0.1:PORT/live/KEY
    std::string record_path;  // when set, the same packets also go to this FLV file
    double seconds = 3.0;
    int width = 640;
    int height = 360;
    int fps = 30;
    Audio audio = Audio::kAacSine;
    bool realtime = false;  // -re: send at the stream's own pace
    std::optional<double> output_ts_offset;  // seconds added to every timestamp
    // x264: "veryfast" tuned for zero latency (no B-frames) unless told otherwise; an empty
    // preset is x264's own default, with B-frames as encoders ship it.
    std::string preset = "veryfast";
    bool zero_latency = true;
    int gop = 0;  // frames from one key frame to the next; 0: one a second
};

// The ffmpeg command line (argv, no shell) for a publishing encoder.
std::vector<std::string> publish_argv(const PublishOptions& options);

// The ffmpeg command line that reads `url` for `seconds` and copies it into the FLV file `out_path`.
std::vector<std::string> record_argv(const std::string& url, const std::string& out_path, double seconds);

// What ffmpeg says, at warning level and above, while it reads `input` (a file or a stream URL)
// through as a player and as a muxer do: every frame decoded, every packet copied. A muxer is
// where timestamps that stand still or go back show; ffmpeg's exit status stays 0 on many of
// these messages, so the messages are what a check must read.
std::vector<std::string> playback_argv(const std::string& input);

// Those messages for a whole file, read to its end ("" when every frame decodes cleanly and
// every timestamp goes forward); -1 in `status` if ffmpeg had not ended within a minute.
std::string playback_messages(const std::string& path, int* status = nullptr);

struct FlvTag {
    uint8_t type = 0;  // 8 audio, 9 video, 18 script data
    int64_t timestamp = 0;
    Bytes body;
};

// Every tag of an FLV file in order; throws std::runtime_error on a malformed file.
std::vector<FlvTag> read_flv(const std::string& path);

// Whether an FLV audio or video tag body is an AAC or AVC sequence header, not a coded frame.
bool is_sequence_header(uint8_t type, const Bytes& body);

// Coded frames of an FLV file (sequence headers left out) and timestamps that went backwards.
struct Tally {
    size_t video = 0, audio = 0, backwards = 0;
};
Tally tally(const std::string& path);

// Whether a growing FLV file already holds a coded frame (a tag still being written is ignored).
bool holds_coded_frame(const std::string& path);

// Whether ffmpeg is installed with the encoders these helpers use.
bool available();

}  // namespace tv::test::ffmpeg
