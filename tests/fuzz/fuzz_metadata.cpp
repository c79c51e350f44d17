// The metadata walk on arbitrary bodies, with every debug line formatted: never crashes, never
// throws, and ends quickly whatever counts the body declares.
#include <cstdint>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "rtmp/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto log = [] {
        auto l = std::make_shared<spdlog::logger>("rtmp_server", std::make_shared<spdlog::sinks::null_sink_mt>());
        l->set_level(spdlog::level::debug);
        return l;
    }();
    tv::rtmp::VideoSize video;
    tv::rtmp::parse_metadata({data, size}, video, *log);
    return 0;
}
