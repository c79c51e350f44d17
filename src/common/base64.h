// Standard Base64 with padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

std::string base64_encode(const uint8_t* data, size_t size);
// Strict decode; nullopt on any character outside the alphabet or bad padding.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace tv
