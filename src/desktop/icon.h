// The tray icon's image: the program's favicon file, searched in a fixed order, or a generated
// violet square.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tv::desktop {

inline constexpr const char* ICON_NAMES[] = {"favicon.ico", "favicon.png", "favicon.svg"};

// Where to look, in order. The shipped build looks beside the executable and in the current
// folder first; every build then looks in the page folder, where the favicons are delivered.
std::vector<std::string> icon_folders(bool shipped, const std::string& exe_dir, const std::string& cwd,
                                      const std::string& page_dir);

// The first existing file: folders before names.
std::optional<std::string> find_icon(const std::vector<std::string>& folders);

// The generated image: 64 x 64, RGBA, every pixel (139, 92, 246, 255).
inline constexpr int GENERATED_ICON_SIZE = 64;
std::vector<uint8_t> generated_icon_rgba();

}  // namespace tv::desktop
