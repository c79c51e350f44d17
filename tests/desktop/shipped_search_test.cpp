// The shipped build's searches for its pages and for the tray icon's file, run in every build on
// both systems: beside the program first, then the working folder, then the program folder's parent.
#include <gtest/gtest.h>

#include <fstream>

#include "control/page_folder.h"
#include "platform/app_paths.h"
#include "support/support.h"

namespace tv {
namespace {

TEST(ShippedPageSearch, TakesTheFirstFolderHoldingTheIndexPage) {
    const struct {
        const char* name;
        std::vector<std::string> with_index;  // of "app/bin", "cwd", "app"
        std::string expected;
    } cases[] = {
        {"beside the program", {"app/bin", "cwd", "app"}, "app/bin"},
        {"working folder", {"cwd", "app"}, "cwd"},
        {"program folder's parent", {"app"}, "app"},
        {"nowhere: the parent unchecked", {}, "app"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        for (const char* sub : {"app/bin", "cwd"}) platform::make_private_dirs(dir.path() + "/" + sub);
        for (const auto& sub : c.with_index) std::ofstream(dir.path() + "/" + sub + "/index.html") << "<html>";
        EXPECT_EQ(control::find_shipped_static_dir(dir.path() + "/app/bin", dir.path() + "/cwd"),
                  dir.path() + "/" + c.expected)
            << c.name;
    }
}

}  // namespace
}  // namespace tv
