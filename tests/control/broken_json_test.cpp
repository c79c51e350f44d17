// A settings file or a request body that is broken JSON and holds a stream key in clear: what
// the log, the replies and the status (from which the page writes its banner) say about it
// places and names the fault and quotes none of the text.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "control/http_client.h"
#include "support/running_service.h"
#include "support/support.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using test::get;
using test::post;

// Part of every key below: found nowhere, the key was quoted nowhere.
constexpr const char* SECRET = "plainkey";

// SECRET is only the front part of plainkey12345, so a line that cuts the key short after those
// eight letters still fails. The failing line is printed with the failure.
void expect_no_secret(const log::Capture& capture) {
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find(SECRET), std::string::npos) << line;
}

void expect_no_secret(const std::string& reply) { EXPECT_EQ(reply.find(SECRET), std::string::npos) << reply; }

TEST(BrokenJson, ADamagedSettingsFileIsPlacedAndNamedInTheLogAndTheStatus) {
    // The text stops inside the key, before its closing quote, and is 36 characters long, so
    // whatever a case appends begins at column 37. In the first case the quote is at 37, the space
    // at 38 and the B that breaks the syntax at 39. The cut-off case appends nothing and reports
    // 37, one past the last character.
    const std::string start = R"({"custom_stream_key": "plainkey12345)";
    struct Case {
        const char* what;
        std::string content;
        std::string reason;
    } cases[] = {
        {"syntax error after the key", start + "\" BROKEN",
         "invalid JSON at line 1, column 39: expected ',' or '}' after a value"},
        {"cut off inside the key", start, "invalid JSON at line 1, column 37: a text has no closing quote"},
        {"invalid UTF-8 in the key", start + "\xFF\"}", "invalid JSON at line 1, column 37: not valid UTF-8"},
        {"a list holding the key", R"(["plainkey12345"])", "top level is array, not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        fs::create_directories(dir.path() + "/web");
        fs::create_directories(dir.path() + "/settings");
        const std::string file = dir.path() + "/settings/tarrowvane_config.json";
        // The temporary stream is closed at the end of this statement, so the whole content is in
        // the file before the service starts.
        std::ofstream(file, std::ios::binary) << c.content;

        // Must exist before the service does, or the message logged while the settings load would
        // be missed.
        log::Capture capture;
        test::RunningService svc(dir.path() + "/settings", dir.path() + "/web");
        ASSERT_TRUE(svc.ready()) << svc.failure();
        const int port = svc.web_port();
        // Exactly one line is expected: a missing message fails here, and so does the same fault
        // logged twice.
        EXPECT_EQ(capture.matching("Failed to load server config: " + c.reason).size(), 1u);
        const std::string status = get(port, "/api/status").body;
        expect_no_secret(status);
        EXPECT_EQ(ordered_json::parse(status)["settings_unreadable"]["reason"], c.reason);

        // The first save keeps the file aside: still placed and named, still not quoted.
        EXPECT_EQ(post(port, "/api/onboarding", "{}").status, 200);
        // The reply above was taken before the save, so a new one is needed to see kept_as.
        const ordered_json after = ordered_json::parse(get(port, "/api/status").body);
        EXPECT_EQ(after["settings_unreadable"]["reason"], c.reason);
        EXPECT_EQ(after["settings_unreadable"]["kept_as"], file + ".bad");
        for (const char* route : {"/api/forward_target", "/api/stream_keys", "/api/stream_key"})
            expect_no_secret(get(port, route).body);
        // Comes last so that it covers the log of the start, the save and the reads.
        expect_no_secret(capture);
    }
}

TEST(BrokenJson, ABrokenBodyWithAKeyIsPlacedAndNamedOnEveryRouteThatTakesOne) {
    test::TempDir dir;
    fs::create_directories(dir.path() + "/web");
    log::Capture capture;
    test::RunningService svc(dir.path() + "/settings", dir.path() + "/web");
    ASSERT_TRUE(svc.ready()) << svc.failure();
    const int port = svc.web_port();

    struct Body {
        std::string text;
        // Columns count from 1 in the raw body: in the first one the key's closing quote is at 30,
        // the space at 31 and the B at 32.
        std::string error;  // the reply's text on every route but set_delay
    } bodies[] = {
        {R"({"stream_key": "plainkey12345" BROKEN)", "invalid JSON at line 1, column 32: expected ',' or '}' after a value"},
        {R"({"custom_stream_key": "plainkey12345", )", "invalid JSON at line 1, column 40: the text ends before the value is complete"},
        {R"({"stream_keys": {"0": "plainkey12345\u12"}})", "invalid JSON at line 1, column 41: a \\u escape lacks its 4 hexadecimal digits"},
        {"{\"server\": \"plainkey12345\t\"}", "invalid JSON at line 1, column 26: a control character in a text is not escaped"},
        {R"({"label_live": "plainkey12345"} {"delay_ms": 1})", "invalid JSON at line 1, column 33: unexpected text after the value"},
        {R"(["plainkey12345" 1])", "invalid JSON at line 1, column 18: expected ',' or ']' after a value"},
        // Refused before they are read.
        {"{\"stream_key\": \"plainkey12345\xFF\"}", "Invalid JSON: the body is not valid UTF-8"},
        {R"({"stream_key": "plainkey12345", "n": 1e999})", "Invalid JSON: a number is too large"},
    };
    const char* routes[] = {"/api/twitch_server", "/api/stream_key",       "/api/forward_target",
                            "/api/stream_keys",   "/api/overlay_settings", "/api/onboarding", "/api/set_delay"};
    // Eight bodies on seven routes make 56 requests to one running service, so a refused body must
    // not affect the answer to the next one.
    for (const auto& body : bodies) {
        for (const char* route : routes) {
            SCOPED_TRACE(std::string(route) + " " + body.text);
            const auto r = post(port, route, body.text);
            const bool refused = body.error.starts_with("Invalid JSON:");
            const bool delay = std::string(route) == "/api/set_delay";
            // The BROKEN body, for example, gives 500 on /api/stream_key but 400 on
            // /api/set_delay, while the body with 1e999 gives 400 on both.
            EXPECT_EQ(r.status, refused || delay ? 400 : 500);
            // For a syntax error set_delay answers with a fixed text that has no position; a body
            // refused before parsing gets the same text there as elsewhere.
            const std::string error = delay && !refused ? "Invalid JSON" : body.error;
            // The whole reply is compared, so an extra field that quoted the body would fail here
            // without a separate search for the key.
            EXPECT_EQ(r.body, py_dumps(ordered_json{{"success", false}, {"error", error}}));
        }
    }
    expect_no_secret(get(port, "/api/status").body);
    expect_no_secret(capture);
}

}  // namespace
}  // namespace tv
