// The delay buffer's logger, "ring_buffer".
#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace tv::delay_detail {

spdlog::logger& ring_buffer_log();

}  // namespace tv::delay_detail
