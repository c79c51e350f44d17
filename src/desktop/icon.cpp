#include "desktop/icon.h"

#include "platform/file_paths.h"

namespace tv::desktop {

std::vector<std::string> icon_folders(bool shipped, const std::string& exe_dir, const std::string& cwd,
                                      const std::string& page_dir) {
    std::vector<std::string> folders;
    if (shipped) {
        if (!exe_dir.empty()) folders.push_back(exe_dir);
        if (!cwd.empty()) folders.push_back(cwd);
    }
    if (!page_dir.empty()) folders.push_back(page_dir);
    return folders;
}

std::optional<std::string> find_icon(const std::vector<std::string>& folders) {
    for (const auto& folder : folders) {
        for (const char* name : ICON_NAMES) {
            std::string path = folder + "/" + name;
            if (platform::file_kind(path) != platform::FileKind::missing) return path;
        }
    }
    return std::nullopt;
}

std::vector<uint8_t> generated_icon_rgba() {
    std::vector<uint8_t> pixels;
    pixels.reserve(GENERATED_ICON_SIZE * GENERATED_ICON_SIZE * 4);
    for (int i = 0; i < GENERATED_ICON_SIZE * GENERATED_ICON_SIZE; ++i) {
        pixels.insert(pixels.end(), {139, 92, 246, 255});
    }
    return pixels;
}

}  // namespace tv::desktop
