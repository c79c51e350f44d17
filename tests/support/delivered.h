// What reached a destination, beside what the encoder sent: frames matched by their bytes (a
// source whose every frame differs, e.g. a moving pattern with noise for audio), so a frame sent
// twice or never is told apart from its neighbours whatever the timestamps became on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tv::test {

struct Delivered {
    size_t sent_video = 0, sent_audio = 0;        // coded frames of the source
    size_t distinct_video = 0, distinct_audio = 0; // of those, frames with bytes of their own
    size_t missing_video = 0, missing_audio = 0;  // source frames in none of the recordings
    size_t repeated = 0;     // copies beyond the first, over the recordings
    size_t foreign = 0;      // coded frames of the recordings that are not the source's
    // Per recording and track, coded frames whose decode time is not above the one before.
    size_t dts_not_forward = 0;
    // Video key frames presented at or before a frame of the same recording decoded before them
    // (the new group of pictures would show behind the old one).
    size_t key_behind = 0;
    // Lip-sync at the destination: the largest difference, in ms, between how far apart an audio
    // frame and a picture of about the same moment are there and how far apart they were in the
    // source (0 when the two stay in step).
    int64_t max_av_offset_ms = 0;
    // Per recording: the first coded video frame is no key frame.
    size_t starts_without_key = 0;

    size_t missing() const { return missing_video + missing_audio; }
    size_t sent() const { return sent_video + sent_audio; }
};

// Compares the FLV recordings (in the order they were made) with the FLV the encoder sent.
Delivered delivered(const std::string& source, const std::vector<std::string>& recordings);

// One line for a failure message.
std::string describe(const Delivered& d);

}  // namespace tv::test
