// The metadata body of an RTMP data message ("@setDataFrame", "onMetaData", ECMA array of
// properties): the audio-track rewrite of the direct mode, the encoder, the structure check and
// the vertical canvas identification. Pure functions on bytes; every read is bounds-checked.
#pragma once

#include <string>
#include <variant>

#include "common/bytes.h"
#include "common/ordered_map.h"

namespace tv::routing {

// An AMF0 value carried through exactly as it was received (marker and payload).
struct RawAmf0 {
    Bytes bytes;
    bool operator==(const RawAmf0&) const = default;
};

// A metadata property: null, boolean, number, text, or any other AMF0 value kept raw.
using MetadataValue = std::variant<std::monostate, bool, double, std::string, RawAmf0>;
// Properties in their order; a key assigned again keeps its place.
using MetadataMap = OrderedMap<std::string, MetadataValue>;

// Bodies shorter than this are refused by the rewrite, the check and the metadata callback.
inline constexpr size_t MIN_METADATA_SIZE = 10;

// The direct mode's rewrite: the received properties, every value byte for byte, followed by
// the audio properties that are missing ("audiodatarate" 128, "audiosamplerate" 44100,
// "audiosamplesize" 16, "stereo" true). Returns `body` unchanged when it is not of the expected
// form or a value cannot be delimited.
SharedBytes modify_audio_track_metadata(const SharedBytes& body);

// "@setDataFrame", "onMetaData", the ECMA array of `map` and its end marker. An entry that
// cannot be encoded (key or text over 65,535 bytes) is left out whole.
Bytes encode_amf0_metadata(const MetadataMap& map);

// True when the body begins with two AMF0 strings followed by the ECMA array marker.
bool validate_amf0_metadata(const Bytes& body);

// A copy of the body with the three vertical canvas identification properties added; `body`
// unchanged when it cannot be read.
SharedBytes add_vertical_canvas_identification(const SharedBytes& body, const std::string& orientation);

// Bytes taken by the AMF0 value that starts at `pos` (marker included), or 0 when it is cut
// off, nested too deeply, or of a type whose length cannot be known.
size_t amf0_value_size(const Bytes& body, size_t pos, int depth = 0);

}  // namespace tv::routing
