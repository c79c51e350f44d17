#include "routing/audio_forms.h"

#include "common/log.h"

namespace tv::routing {

bool is_video_sequence_header(const Bytes& body) {
    return body.size() >= 2 && ((body[0] >> 4) & 0x0F) == 1 && body[1] == 0;
}

bool is_video_key_frame(const Bytes& body) {
    if (body.size() < 2) return false;
    if (body[0] & 0x80) {
        const int packet_type = body[0] & 0x0F;
        return ((body[0] >> 4) & 0x07) == 1 && (packet_type == 1 || packet_type == 3);
    }
    return ((body[0] >> 4) & 0x0F) == 1 && body[1] != 0;
}

int64_t video_composition_offset(const Bytes& body) {
    // Signed 24 bits, big-endian.
    const auto si24 = [&body](size_t at) -> int64_t {
        if (body.size() < at + 3) return 0;
        int32_t v = (body[at] << 16) | (body[at + 1] << 8) | body[at + 2];
        if (v & 0x800000) v -= 0x1000000;
        return v;
    };
    if (body.size() < 2) return 0;
    if (body[0] & 0x80) {
        // Enhanced RTMP: packet type 1 (coded frames) carries it after the FourCC; 3 has none.
        return (body[0] & 0x0F) == 1 ? si24(5) : 0;
    }
    const int codec = body[0] & 0x0F;
    return (codec == 7 || codec == 12) && body[1] == 1 ? si24(2) : 0;
}

AudioKind classify_audio(const Bytes& body) {
    if (body.size() < 2) return AudioKind::plain;
    const int sound_format = (body[0] >> 4) & 0x0F;
    if (sound_format == 10) return body[1] == 0 ? AudioKind::aac_header : AudioKind::plain;
    if ((body[0] & 0x80) == 0) return AudioKind::plain;
    if (body.size() < ENHANCED_RTMP_MIN_HEADER_SIZE) return AudioKind::plain;
    return body[1] == 0 ? AudioKind::enhanced_header : AudioKind::enhanced_data;
}

std::optional<int> enhanced_track_id(const Bytes& body) {
    if (body.size() < 7) return std::nullopt;
    return body[6];
}

std::string track_id_text(const Bytes& body) {
    auto id = enhanced_track_id(body);
    return id ? std::to_string(*id) : std::string("unknown");
}

Bytes enhanced_to_aac(const Bytes& body, uint8_t aac_packet_type) {
    Bytes out;
    out.reserve(body.size() > 7 ? body.size() - 5 : 2);
    out.push_back(0xAF);
    out.push_back(aac_packet_type);
    if (body.size() > 7) out.insert(out.end(), body.begin() + 7, body.end());
    return out;
}

std::optional<Bytes> create_vod_audio_packet(const Bytes& aac) {
    auto log = tv::log::get("server");
    if (aac.size() < 2) {
        log->warn("Invalid AAC data for VOD packet creation: {} bytes", aac.size());
        return std::nullopt;
    }
    const int packet_type = aac[1];
    if (packet_type != 0 && packet_type != 1) {
        log->warn("Invalid AAC packet type: {}, expected 0 or 1", packet_type);
        return std::nullopt;
    }
    if (aac.size() == 2) {
        log->warn("Empty AAC payload after header removal");
        return std::nullopt;
    }
    Bytes out{0x95, static_cast<uint8_t>(packet_type), 0x6D, 0x70, 0x34, 0x61, 0x02};
    out.insert(out.end(), aac.begin() + 2, aac.end());
    log->debug("Created VOD audio packet: {} bytes (track 2, packet_type={})", out.size(), packet_type);
    return out;
}

}  // namespace tv::routing
