// AMF0 decoding and the command readers on arbitrary bodies: never crash; whatever decodes
// re-encodes to bytes that decode to the same encoding again; a body that does not decode says
// why in a bounded text. (decode_all is the same reading with the text thrown.)
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/log.h"
#include "rtmp/amf0.h"
#include "rtmp/commands.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tv::log::set_silent(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> body(data, size);
    tv::Bytes once;
    tv::amf0::Decoder d(body);
    bool whole = true;
    while (whole && !d.at_end()) {
        const std::optional<tv::amf0::Value> v = d.try_read();
        if (v) {
            tv::amf0::put_value(once, *v);
        } else {
            const std::string why = d.error();
            if (why.empty() || why.size() > 80) std::abort();
            whole = false;
        }
    }
    if (whole) {
        auto again = tv::amf0::decode_all(once);
        tv::Bytes twice;
        for (const auto& v : again) tv::amf0::put_value(twice, v);
        if (once != twice) std::abort();
    }
    try {
        (void)tv::rtmp::commands::parse_head(body);
    } catch (const std::exception&) {
    }
    (void)tv::rtmp::commands::publish_name(body);
    return 0;
}
