// The tray icon's file search and the generated image.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/icon.h"
#include "platform/app_paths.h"
#include "support/support.h"

namespace tv::desktop {
namespace {

// Builds real folders holding one-byte files and checks which path the search returns, then checks
// the generated pixels byte by byte. The search test adds files without removing any, so its steps
// depend on their order: each new file must outrank those already there.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(Icon, FoldersAreSearchedBeforeNames) {
    test::TempDir dir;
    std::string exe = dir.path() + "/exe", cwd = dir.path() + "/cwd", page = dir.path() + "/web";
    for (const auto& d : {exe, cwd, page}) platform::make_private_dirs(d);

    auto shipped = icon_folders(true, exe, cwd, page);
    EXPECT_EQ(shipped, (std::vector<std::string>{exe, cwd, page}));
    auto dev = icon_folders(false, exe, cwd, page);
    EXPECT_EQ(dev, (std::vector<std::string>{page}));

    // Folders that exist but hold no icon give nullopt, not an error.
    EXPECT_EQ(find_icon(shipped), std::nullopt);
    touch(page + "/favicon.ico");
    touch(cwd + "/favicon.svg");
    EXPECT_EQ(find_icon(shipped), cwd + "/favicon.svg");  // an earlier folder wins over an earlier name
    EXPECT_EQ(find_icon(dev), page + "/favicon.ico");
    touch(cwd + "/favicon.png");
    EXPECT_EQ(find_icon(shipped), cwd + "/favicon.png");
    // With all three names now in cwd, ico beats png, which beat svg.
    touch(cwd + "/favicon.ico");
    EXPECT_EQ(find_icon(shipped), cwd + "/favicon.ico");
}

TEST(Icon, GeneratedImageIsAnOpaqueVioletSquare) {
    auto px = generated_icon_rgba();
    // Fatal on a mismatch, since the loop reads four bytes per pixel: 64 * 64 * 4 = 16384.
    ASSERT_EQ(px.size(), 64u * 64u * 4u);
    for (size_t i = 0; i < px.size(); i += 4) {
        ASSERT_EQ(px[i], 139);
        ASSERT_EQ(px[i + 1], 92);
        ASSERT_EQ(px[i + 2], 246);
        ASSERT_EQ(px[i + 3], 255);
    }
}

}  // namespace
}  // namespace tv::desktop
