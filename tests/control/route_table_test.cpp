// The service's route table and page folder, read without serving anything.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "control/page_folder.h"
#include "control/web_app.h"
#include "control/control_service.h"
#include "support/support.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

// Sets the two folders only. Everything else keeps the config's defaults, and the check for port
// 3000 below rests on that.
ServiceConfig config_in(const test::TempDir& dir, const std::string& web) {
    ServiceConfig config;
    config.settings_dir = dir.path() + "/settings";
    config.web_dir = web;
    return config;
}

TEST(RouteTable, ExactlyTheServicesRoutesInOrderWithHeadTwins) {
    test::TempDir dir;
    // The folder has to exist before the service is built, or construction throws, as the next
    // test shows. It can stay empty, since no page is read here.
    fs::create_directories(dir.path() + "/web");
    control::ControlService service(config_in(dir, dir.path() + "/web"));
    std::vector<std::string> table;
    // A static entry is written as the word "static" in place of its name, so the two "GET /" rows
    // can be told apart.
    for (const auto& r : service.web_app().routes())
        table.push_back(r.method + " " + r.path + " " + (r.is_static ? "static" : r.name));
    // Vectors are compared element by element, so a route that is added, removed or moved fails
    // the test. A GET row is followed at once by its HEAD twin with the same handler name; POST
    // rows have none. The path "/" is listed twice, with the page handler ahead of the static
    // entry.
    const std::vector<std::string> want = {
        "POST /api/set_delay _api_delay_set",
        "POST /api/start _api_start",
        "POST /api/stop _api_stop",
        "GET /api/status _api_status",
        "HEAD /api/status _api_status",
        "POST /api/skip_to_live _api_skip",
        "GET /api/twitch_server _api_ingest_get",
        "HEAD /api/twitch_server _api_ingest_get",
        "POST /api/twitch_server _api_ingest_set",
        "GET /api/stream_key _api_key_get",
        "HEAD /api/stream_key _api_key_get",
        "POST /api/stream_key _api_key_set",
        "GET /api/forward_target _api_forward_target_get",
        "HEAD /api/forward_target _api_forward_target_get",
        "POST /api/forward_target _api_forward_target_set",
        "GET /api/stream_keys _api_stream_keys_get",
        "HEAD /api/stream_keys _api_stream_keys_get",
        "POST /api/stream_keys _api_stream_keys_set",
        "GET /api/overlay_settings _api_widget_get",
        "HEAD /api/overlay_settings _api_widget_get",
        "POST /api/overlay_settings _api_widget_set",
        "GET /api/check_update _api_check_update",
        "HEAD /api/check_update _api_check_update",
        "GET /api/onboarding _api_onboarding_get",
        "HEAD /api/onboarding _api_onboarding_get",
        "POST /api/onboarding _api_onboarding_set",
        "GET / _serve_index",
        "HEAD / _serve_index",
        "GET /stream _serve_widget",
        "HEAD /stream _serve_widget",
        "GET /dock _serve_dock",
        "HEAD /dock _serve_dock",
        "GET / static",
        "HEAD / static",
    };
    EXPECT_EQ(table, want);
    EXPECT_TRUE(service.web_app().cors_enabled());
    EXPECT_EQ(service.web_app().service_port(), 3000);
    // The handler returns a path, not the page's text, and does so although obs.html was never
    // created in this folder.
    EXPECT_EQ(service._serve_widget(), dir.path() + "/web/obs.html");
}

TEST(RouteTable, AMissingPageFolderFailsConstruction) {
    test::TempDir dir;
    // The "nowhere" folder is never created. Any std::exception passes, so the exact type is left
    // open.
    EXPECT_THROW(control::ControlService service(config_in(dir, dir.path() + "/nowhere")), std::exception);
}

TEST(PageFolder, DevelopmentRunUsesTheSourceTreesPages) {
    const fs::path found = control::get_static_dir();
    // filename() is empty for a path that ends in a separator, so this also rejects a trailing
    // slash.
    EXPECT_EQ(found.filename(), "web");
    EXPECT_TRUE(fs::exists(found / "index.html")) << found;
    EXPECT_TRUE(fs::exists(found / "obs.html")) << found;
    EXPECT_TRUE(fs::exists(found / "dock.html")) << found;
}

}  // namespace
}  // namespace tv
