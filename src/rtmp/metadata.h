// Reads the picture size out of an encoder's onMetaData body and logs what it finds. Never
// changes the body and never fails: problems are logged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <spdlog/logger.h>

namespace tv::rtmp {

// The latest width and height seen in a connection's metadata; never cleared.
struct VideoSize {
    std::optional<int64_t> width;
    std::optional<int64_t> height;
};

void parse_metadata(std::span<const uint8_t> body, VideoSize& size, spdlog::logger& log);

}  // namespace tv::rtmp
