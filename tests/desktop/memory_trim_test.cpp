// Which executables count as the web view's processes when memory is trimmed.
#include <gtest/gtest.h>

#include <string>

#include "desktop/memory_trim.h"

namespace tv::desktop {
namespace {

TEST(WebViewProcessName, MatchesTheFragmentAnywhereInAnyCase) {
    const struct {
        std::string name;
        bool webview;
    } cases[] = {
        {"msedgewebview2.exe", true},
        {"MSEDGEWEBVIEW2.EXE", true},
        {"old-MsEdgeWebView2-helper.exe", true},
        {"msedgewebview.exe", false},  // no "2"
        {"msedge.exe", false},
        {"", false},
        {std::string("msedge\0webview2.exe", 19), false},  // the name ends at its zero
    };
    for (const auto& c : cases) EXPECT_EQ(is_webview_process_name(c.name), c.webview) << c.name;
}

}  // namespace
}  // namespace tv::desktop
