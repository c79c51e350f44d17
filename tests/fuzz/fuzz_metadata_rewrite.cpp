// The metadata rewrite and its neighbours on arbitrary bodies: never crash, never throw, and a
// body that is changed comes out in the form the destination expects.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/log.h"
#include "routing/amf0_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        tv::log::set_silent(true);
        return true;
    }();
    (void)quiet;
    auto body = std::make_shared<const tv::Bytes>(data, data + size);
    const tv::SharedBytes rewritten = tv::routing::modify_audio_track_metadata(body);
    if (!rewritten) std::abort();
    if (*rewritten != *body && !tv::routing::validate_amf0_metadata(*rewritten)) std::abort();
    const tv::SharedBytes canvas = tv::routing::add_vertical_canvas_identification(body, "vertical");
    if (!canvas) std::abort();
    for (size_t pos = 0; pos < size && pos < 64; ++pos) {
        if (tv::routing::amf0_value_size(*body, pos) > size - pos) std::abort();
    }
    return 0;
}
