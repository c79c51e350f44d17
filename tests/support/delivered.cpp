#include "support/delivered.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>

#include "support/ffmpeg.h"

namespace tv::test {
namespace {

// A coded picture or audio frame (not a sequence header, not an end-of-sequence marker).
bool coded(const ffmpeg::FlvTag& tag) {
    if (tag.type != 8 && tag.type != 9) return false;
    if (tag.body.size() < 2 || ffmpeg::is_sequence_header(tag.type, tag.body)) return false;
    return tag.type == 8 || tag.body[1] == 1;
}

bool key(const ffmpeg::FlvTag& tag) { return tag.type == 9 && (tag.body[0] >> 4) == 1; }

// The composition offset of an AVC picture, in ms (signed 24 bits).
int64_t composition(const ffmpeg::FlvTag& tag) {
    if (tag.body.size() < 5) return 0;
    int32_t v = (tag.body[2] << 16) | (tag.body[3] << 8) | tag.body[4];
    if (v & 0x800000) v -= 0x1000000;
    return v;
}

// How far apart in the source an audio frame and a picture may be to be compared (ms).
constexpr int64_t kBeside = 40;

struct Place {
    int64_t timestamp = 0;
    size_t copies = 0;
};

}  // namespace

Delivered delivered(const std::string& source, const std::vector<std::string>& recordings) {
    Delivered d;
    std::map<Bytes, Place> video, audio;
    for (const auto& tag : ffmpeg::read_flv(source)) {
        if (!coded(tag)) continue;
        ++(tag.type == 9 ? d.sent_video : d.sent_audio);
        (tag.type == 9 ? video : audio).emplace(tag.body, Place{tag.timestamp, 0});
    }
    d.distinct_video = video.size();
    d.distinct_audio = audio.size();

    for (const auto& file : recordings) {
        constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
        int64_t last_video = kNone, last_audio = kNone, latest_pts = kNone;
        // (time at the destination, time in the source) of the matched frames.
        std::vector<std::pair<int64_t, int64_t>> video_times, audio_times;
        bool first_video = true;
        for (const auto& tag : ffmpeg::read_flv(file)) {
            if (!coded(tag)) continue;
            int64_t& last = tag.type == 9 ? last_video : last_audio;
            if (last != kNone && tag.timestamp <= last) ++d.dts_not_forward;
            last = tag.timestamp;
            if (tag.type == 9) {
                if (first_video && !key(tag)) ++d.starts_without_key;
                first_video = false;
                const int64_t pts = tag.timestamp + composition(tag);
                if (key(tag) && latest_pts != kNone && pts <= latest_pts) ++d.key_behind;
                if (latest_pts == kNone || pts > latest_pts) latest_pts = pts;
            }
            auto& places = tag.type == 9 ? video : audio;
            const auto it = places.find(tag.body);
            if (it == places.end()) {
                ++d.foreign;
                continue;
            }
            if (it->second.copies++ > 0) ++d.repeated;
            (tag.type == 9 ? video_times : audio_times).emplace_back(tag.timestamp, it->second.timestamp);
        }
        // Each moment of the source's sound beside its pictures (within 40 ms of it): how much
        // further apart, or closer, they are at the destination than in the source, for the best
        // pair of their copies (a repeat of both plays in step). A moment whose pictures never
        // arrived (skipped up to a key frame) shows none.
        std::multimap<int64_t, int64_t> pictures;  // time in the source -> time at the destination
        for (const auto& [at, was] : video_times) pictures.emplace(was, at);
        std::map<int64_t, int64_t> moments;  // audio's time in the source -> its best offset
        for (const auto& [at, was] : audio_times) {
            for (auto v = pictures.lower_bound(was - kBeside); v != pictures.end() && v->first <= was + kBeside; ++v) {
                const int64_t offset = std::abs((at - v->second) - (was - v->first));
                const auto [m, fresh] = moments.emplace(was, offset);
                if (!fresh) m->second = std::min(m->second, offset);
            }
        }
        for (const auto& [was, offset] : moments) d.max_av_offset_ms = std::max(d.max_av_offset_ms, offset);
    }
    for (const auto& [body, place] : video) d.missing_video += place.copies == 0;
    for (const auto& [body, place] : audio) d.missing_audio += place.copies == 0;
    return d;
}

std::string describe(const Delivered& d) {
    std::ostringstream s;
    s << "sent " << d.sent_video << " video / " << d.sent_audio << " audio frames; missing " << d.missing_video
      << " video / " << d.missing_audio << " audio; repeated " << d.repeated << "; foreign " << d.foreign
      << "; decode times not forward " << d.dts_not_forward << "; key frames behind " << d.key_behind
      << "; recordings opening without a key frame " << d.starts_without_key << "; largest A/V offset "
      << d.max_av_offset_ms << " ms";
    return s.str();
}

}  // namespace tv::test
