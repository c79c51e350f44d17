#include "support/ffmpeg.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "support/support.h"

namespace tv::test::ffmpeg {
namespace {

std::string num(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

uint32_t be(const Bytes& b, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
    return v;
}

}  // namespace

std::vector<std::string> publish_argv(const PublishOptions& o) {
    std::vector<std::string> a = {"ffmpeg", "-nostdin", "-hide_banner", "-nostdin", "-loglevel", "warning", "-y"};
    if (o.realtime) a.push_back("-re");
    a.insert(a.end(), {"-f", "lavfi", "-i",
                       "testsrc2=size=" + std::to_string(o.width) + "x" + std::to_string(o.height) +
                           ":rate=" + std::to_string(o.fps)});
    switch (o.audio) {
        case Audio::kAacSine:
        case Audio::kMp3Sine:
            a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
            break;
        case Audio::kAacNoise:
            a.insert(a.end(), {"-f", "lavfi", "-i", "anoisesrc=sample_rate=44100:seed=7:amplitude=0.3"});
            break;
        case Audio::kAacSilent:
            a.insert(a.end(), {"-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=44100"});
            break;
        case Audio::kNone:
            break;
    }
    a.insert(a.end(), {"-t", num(o.seconds), "-map", "0:v"});
    if (o.audio != Audio::kNone) a.insert(a.end(), {"-map", "1:a"});
    a.insert(a.end(), {"-c:v", "libx264"});
    if (!o.preset.empty()) a.insert(a.end(), {"-preset", o.preset});
    if (o.zero_latency) a.insert(a.end(), {"-tune", "zerolatency"});
    a.insert(a.end(), {"-pix_fmt", "yuv420p", "-g", std::to_string(o.gop > 0 ? o.gop : o.fps)});
    if (o.audio == Audio::kMp3Sine) {
        a.insert(a.end(), {"-c:a", "libmp3lame", "-b:a", "128k", "-ar", "44100"});
    } else if (o.audio != Audio::kNone) {
        a.insert(a.end(), {"-c:a", "aac", "-b:a", "128k", "-ar", "44100"});
    }
    if (o.output_ts_offset) a.insert(a.end(), {"-output_ts_offset", num(*o.output_ts_offset)});
    if (o.record_path.empty()) {
        a.insert(a.end(), {"-flvflags", "no_duration_filesize", "-f", "flv", o.url});
    } else {
        a.insert(a.end(), {"-f", "tee",
                           "[f=flv:flvflags=no_duration_filesize]" + o.url + "|[f=flv]" + o.record_path});
    }
    return a;
}

std::vector<std::string> record_argv(const std::string& url, const std::string& out_path, double seconds) {
    return {"ffmpeg", "-nostdin", "-hide_banner", "-nostdin", "-loglevel", "warning", "-y", "-i", url,
            "-t", num(seconds), "-c", "copy", "-f", "flv", out_path};
}

std::vector<std::string> playback_argv(const std::string& input) {
    // A player that joins a live stream waits for its video up to the next key frame (10 s apart
    // in some streams) before it knows what the stream holds.
    return {"ffmpeg", "-nostdin", "-hide_banner", "-v", "warning", "-rw_timeout", "30000000", "-analyzeduration",
            "20000000", "-i", input,
            "-map", "0", "-c", "copy", "-f", "null", "-", "-map", "0", "-f", "null", "-"};
}

std::string playback_messages(const std::string& path, int* status) {
    TempDir dir;
    Child child(playback_argv(path), dir.file("messages.txt"));
    const int st = child.wait(60.0);
    if (status) *status = st;
    return read_file(dir.file("messages.txt"));
}

std::vector<FlvTag> read_flv(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 13 || b[0] != 'F' || b[1] != 'L' || b[2] != 'V') throw std::runtime_error("not an FLV file: " + path);
    size_t pos = be(b, 5, 4) + 4;  // header, then PreviousTagSize0
    std::vector<FlvTag> tags;
    while (pos + 11 <= b.size()) {
        FlvTag t;
        t.type = b[pos] & 0x1F;
        const size_t size = be(b, pos + 1, 3);
        t.timestamp = static_cast<int64_t>(be(b, pos + 4, 3) | (uint32_t{b[pos + 7]} << 24));
        if (pos + 11 + size + 4 > b.size()) throw std::runtime_error("truncated FLV tag in " + path);
        t.body.assign(b.begin() + static_cast<ptrdiff_t>(pos + 11), b.begin() + static_cast<ptrdiff_t>(pos + 11 + size));
        tags.push_back(std::move(t));
        pos += 11 + size + 4;
    }
    return tags;
}

bool is_sequence_header(uint8_t type, const Bytes& body) {
    if (body.size() < 2) return false;
    if (type == 9) return (body[0] & 0x0F) == 7 && body[1] == 0;
    if (type == 8) return (body[0] >> 4) == 10 && body[1] == 0;
    return false;
}

Tally tally(const std::string& path) {
    Tally t;
    int64_t last_video = -1, last_audio = -1;
    for (const auto& tag : read_flv(path)) {
        if ((tag.type != 8 && tag.type != 9) || is_sequence_header(tag.type, tag.body)) continue;
        int64_t& last = tag.type == 9 ? last_video : last_audio;
        ++(tag.type == 9 ? t.video : t.audio);
        if (tag.timestamp < last) ++t.backwards;
        last = tag.timestamp;
    }
    return t;
}

bool holds_coded_frame(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = 13;  // FLV header and the first previous-tag size
    while (pos + 13 <= b.size()) {
        const uint8_t type = b[pos] & 0x1F;
        const size_t size = be(b, pos + 1, 3);
        if (pos + 11 + size > b.size()) return false;
        const Bytes start(b.begin() + static_cast<ptrdiff_t>(pos + 11), b.begin() + static_cast<ptrdiff_t>(pos + 13));
        if ((type == 8 || type == 9) && !is_sequence_header(type, start)) return true;
        pos += 11 + size + 4;
    }
    return false;
}

bool available() { return have_program("ffmpeg"); }

}  // namespace tv::test::ffmpeg
