// Audio and video body forms that routing tells apart: sequence headers, Enhanced RTMP audio
// (one track per packet) and its conversion to standard AAC. Pure functions on bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace tv::routing {

// Shortest body counted as Enhanced RTMP audio.
inline constexpr size_t ENHANCED_RTMP_MIN_HEADER_SIZE = 5;

// A video body of 2 bytes or more with frame type 1 and AVC packet type 0.
bool is_video_sequence_header(const Bytes& body);
// A coded key frame a decoder can start at (legacy: frame type 1 and not a header; Enhanced
// RTMP: frame type 1 with coded frames).
bool is_video_key_frame(const Bytes& body);
// The composition offset (ms) a coded video frame carries (B-frames are shown after later
// frames decode): legacy AVC and HEVC, and Enhanced RTMP coded frames; 0 for anything else.
int64_t video_composition_offset(const Bytes& body);

enum class AudioKind {
    plain,            // queued unchanged (short, standard non-header, or not Enhanced RTMP)
    aac_header,       // standard AAC sequence header
    enhanced_header,  // Enhanced RTMP sequence start
    enhanced_data,    // Enhanced RTMP coded frame
};

// The class of an audio body (first matching row of the routing table; the custom mode's
// track-1 drop is decided by the caller with enhanced_track_id).
AudioKind classify_audio(const Bytes& body);

// The track id of an Enhanced RTMP body (byte 6), when it has one.
std::optional<int> enhanced_track_id(const Bytes& body);
// The track id as log lines show it: the number, or "unknown".
std::string track_id_text(const Bytes& body);

// Standard AAC (0xAF, `aac_packet_type`, payload) from an Enhanced RTMP body of 8 bytes or more.
Bytes enhanced_to_aac(const Bytes& body, uint8_t aac_packet_type);

// An Enhanced RTMP audio packet of track 2 from a standard AAC body; nullopt (with a warning)
// when the body is too short, of another packet type, or has no payload.
std::optional<Bytes> create_vod_audio_packet(const Bytes& aac);

}  // namespace tv::routing
