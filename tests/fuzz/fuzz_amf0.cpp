// AMF0 decoding and the command readers on arbitrary bodies: never crash; whatever decodes
// re-encodes to bytes that decode to the same encoding again.
#include <cstdint>
#include <cstdlib>

#include "common/log.h"
#include "rtmp/amf0.h"
#include "rtmp/commands.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tv::log::set_silent(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> body(data, size);
    try {
        auto values = tv::amf0::decode_all(body);
        tv::Bytes once;
        for (const auto& v : values) tv::amf0::put_value(once, v);
        auto again = tv::amf0::decode_all(once);
        tv::Bytes twice;
        for (const auto& v : again) tv::amf0::put_value(twice, v);
        if (once != twice) std::abort();
    } catch (const tv::amf0::DecodeError&) {
    }
    try {
        (void)tv::rtmp::commands::parse_head(body);
    } catch (const std::exception&) {
    }
    (void)tv::rtmp::commands::publish_name(body);
    return 0;
}
