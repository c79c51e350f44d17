// The control service over real HTTP: every route, reply shapes and bytes, HEAD, 404/405/403,
// the static folder, the Host guard, the origin allow-list and the settings file across restarts.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json_py.h"
#include "common/log.h"
#include "control/http_client.h"
#include "support/running_service.h"
#include "settings/settings_file.h"
#include "support/support.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using test::get;
using test::http;
using test::post;
using test::Request;

// Opens in binary mode so the stored bytes are exactly the text given, which lets tests compare a
// served body with the file. The temporary stream closes at the end of the statement, so the
// contents are on disk before the caller goes on. An existing file is replaced; the parent folder
// has to exist, since ofstream does not create it.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Makes a single connection attempt to the IPv4 loopback address, with no retry, so the answer
// holds for this instant. Tests use it to show that a port has closed; to see one open they call
// test::wait_for_port, which takes a time limit.
bool port_open(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nothing is sent: a completed TCP handshake is enough to show that something listens there.
    // With no listener, loopback refuses the connection at once.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A page folder (pages, a sub-folder, links out of it) beside a folder that must stay unreachable.
class HttpApi : public ::testing::Test {
protected:
    // Builds the whole folder tree before start(), so the service finds its pages and links in
    // place from its first request. The settings folder is not made here.
    void SetUp() override {
        fs::create_directories(web() + "/sub");
        fs::create_directories(dir.path() + "/outside");
        write(web() + "/index.html", "<!doctype html><title>control</title>");
        write(web() + "/obs.html", "<!doctype html><title>overlay</title>");
        write(web() + "/dock.html", "<!doctype html><title>dock</title>");
        write(web() + "/sub/app.js", "console.log(1);");
        write(dir.path() + "/outside/secret.txt", "secret");
        // The link's own name lies inside the page folder, so a check of the request path's text
        // alone would let it through. Only resolving the link shows that it leads to the outside
        // file.
        fs::create_symlink(dir.path() + "/outside/secret.txt", web() + "/escape.txt");
        // The same for a linked folder: here the last part of /linkdir/secret.txt is an ordinary
        // file, and it is the part before it that leaves the page folder.
        fs::create_symlink(dir.path() + "/outside", web() + "/linkdir");
        start();
    }

    // Creates the service on the fixture's folders and waits for its verdict in ready(). When the
    // ASSERT fails during SetUp, GoogleTest skips the test body; when it fails inside restart(),
    // it leaves just this function and the test goes on.
    void start() {
        svc = std::make_unique<test::RunningService>(settings(), web());
        ASSERT_TRUE(svc->ready()) << svc->failure();
        // Read from the new instance on each start, so a test must use the member after restart()
        // and not a copy taken earlier.
        port = svc->web_port();
    }
    // Destroys the old instance first. Assigning a new one directly would construct it while the
    // old one still ran, and two services would share the settings folder.
    void restart() {
        svc.reset();
        start();
    }

    std::string web() const { return dir.path() + "/web"; }
    std::string settings() const { return dir.path() + "/settings"; }
    // Lets tests read the stored bytes directly, past the API, for instance to check that a key is
    // not in them. The name has to match the one the service writes.
    std::string settings_file() const { return settings() + "/tarrowvane_config.json"; }

    // Declared before svc because members are destroyed in reverse order: the service goes away
    // before the folder object it works in.
    test::TempDir dir;
    std::unique_ptr<test::RunningService> svc;
    int port = 0;
};

// Compares three views of a page: its route, its file name and the bytes on disk. The two replies
// agreeing would not be enough, since both could be the same wrong page.
TEST_F(HttpApi, PagesAreServedUnderTheirRoutesAndTheirFileNames) {
    const std::pair<const char*, const char*> pages[] = {{"/", "/index.html"}, {"/stream", "/obs.html"}, {"/dock", "/dock.html"}};
    for (const auto& [route, file] : pages) {
        SCOPED_TRACE(route);
        auto by_route = get(port, route);
        auto by_name = get(port, file);
        EXPECT_EQ(by_route.status, 200);
        EXPECT_EQ(by_route.body, by_name.body);
        EXPECT_EQ(by_route.body, test::read_file(web() + file));
        EXPECT_EQ(by_route.header("content-type").value_or(""), "text/html; charset=utf-8");

        // The Request fields are method, target, body, headers and Host. A Host left as {} gets
        // past the Host guard, while an explicit empty string is refused, as
        // HostGuardKeepsOtherNamesOut shows.
        auto head = http(port, Request{"HEAD", route, {}, {}, {}});
        EXPECT_EQ(head.status, 200);
        // HEAD has to announce the length that GET would send, while the reply itself carries no
        // body.
        EXPECT_EQ(head.header("content-length").value_or(""), std::to_string(by_route.body.size()));
        EXPECT_TRUE(head.body.empty());
    }
    EXPECT_EQ(get(port, "/sub/app.js").header("content-type").value_or(""), "text/javascript; charset=utf-8");

    // The page routes look the folder up per request: a page that goes away answers 404, empty.
    fs::remove(web() + "/obs.html");
    auto gone = get(port, "/stream");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "");
    EXPECT_EQ(get(port, "/").status, 200);
}

// Sorts targets by where they end up once decoded and resolved: outside the folder gives 404, the
// same as a missing file; a folder inside gives 403; dots that lead back inside, as in
// /sub/../index.html, give the page.
TEST_F(HttpApi, NoRequestReachesAFileOutsideThePageFolder) {
    struct Case {
        const char* target;
        int status;
    } cases[] = {
        {"/../outside/secret.txt", 404},
        {"/sub/../../outside/secret.txt", 404},
        {"/%2e%2e/outside/secret.txt", 404},
        {"/%2E%2E%2Foutside%2Fsecret.txt", 404},
        {"/..%2Foutside/secret.txt", 404},
        {"/sub/%2e%2e/%2e%2e/outside/secret.txt", 404},
        {"/escape.txt", 404},
        {"/linkdir/secret.txt", 404},
        {"/sub", 403},
        {"/sub/", 403},
        {"/sub/../index.html", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The request is written by hand so the target goes out byte for byte; a client could fold
        // the dots or re-encode the percent signs first. Connection: close makes the server end
        // the connection after its reply.
        std::string raw = std::string("GET ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
        auto reply = test::parse_reply(test::http_raw(port, raw));
        EXPECT_EQ(reply.status, c.status);
        // "secret" is the whole content of the outside file and also part of its name, so this
        // catches the file being served as well as a reply that repeats the path.
        EXPECT_EQ(reply.body.find("secret"), std::string::npos);
        if (c.status == 403) {
            EXPECT_EQ(reply.body, "403: Forbidden");  // never a listing
        }
    }
}

// The lookup for files takes GET and HEAD on any path, which explains the codes: GET on an unknown
// path is a missing file, 404, while POST, PUT or DELETE with no route of its own is 405, even on
// /nope.
TEST_F(HttpApi, MethodRulesAndHeadOfStatus) {
    EXPECT_EQ(get(port, "/api/start").status, 404);  // a GET on a POST-only path looks for a file
    EXPECT_EQ(get(port, "/nope").status, 404);
    auto post_page = post(port, "/stream", "{}");
    EXPECT_EQ(post_page.status, 405);
    EXPECT_EQ(post_page.header("allow").value_or(""), "GET,HEAD");
    EXPECT_EQ(post(port, "/nope", "{}").status, 405);
    EXPECT_EQ(http(port, Request{"DELETE", "/api/status", {}, {}, {}}).status, 405);
    EXPECT_EQ(http(port, Request{"PUT", "/api/set_delay", "{}", {}, {}}).status, 405);

    // The two lengths can be compared because the service is idle: with no stream, uptime and
    // counters stay at 0, so the status text does not change between the two requests.
    auto full = get(port, "/api/status");
    auto head = http(port, Request{"HEAD", "/api/status", {}, {}, {}});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(head.header("content-length").value_or(""), std::to_string(full.body.size()));
    EXPECT_TRUE(head.body.empty());
}

TEST_F(HttpApi, HostGuardKeepsOtherNamesOut) {
    const std::string p = std::to_string(port);
    struct Case {
        std::string host;
        int status;
    } cases[] = {{"127.0.0.1:" + p, 200}, {"localhost:" + p, 200}, {"[::1]:" + p, 200},
                 {"rebind.example:" + p, 403}, {"127.0.0.1", 403}, {"", 403}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Request r{"GET", "/api/status", {}, {}, c.host};
        EXPECT_EQ(http(port, r).status, c.status);
        // The same host is tried on a page, as the guard covers static pages as well as the API.
        r.target = "/";
        EXPECT_EQ(http(port, r).status, c.status);
    }
    // HTTP/1.0 without a Host header.
    auto old = test::parse_reply(test::http_raw(port, "GET /api/status HTTP/1.0\r\n\r\n"));
    // HTTP/1.0 does not require a Host header, so the request is well formed and it is the guard
    // that has to turn it down.
    EXPECT_EQ(old.status, 403);
}

// Walks through the browser's cross-origin exchange: the preflight, then the real request, from
// the service's own origin, from foreign ones and with no Origin at all. The order matters,
// because the status read in the middle must come before the POST that is allowed to change the
// delay.
TEST_F(HttpApi, OriginAllowListOverTheWire) {
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    auto pre = http(port, Request{"OPTIONS", "/api/set_delay", {},
                                  {{"Origin", own}, {"Access-Control-Request-Method", "POST"},
                                   {"Access-Control-Request-Headers", "content-type"}}, {}});
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.header("access-control-allow-origin").value_or(""), own);
    EXPECT_EQ(pre.header("access-control-allow-credentials").value_or(""), "true");
    EXPECT_EQ(pre.header("access-control-allow-methods").value_or(""), "POST");
    // The requested header name comes back in upper case although it was sent in lower case.
    // Browsers compare header names without regard to case, so it still matches.
    EXPECT_EQ(pre.header("access-control-allow-headers").value_or(""), "CONTENT-TYPE");
    EXPECT_FALSE(pre.header("access-control-max-age"));

    // A preflight with no Origin has nothing to check against the list and is refused.
    auto no_origin = http(port, Request{"OPTIONS", "/api/set_delay", {}, {{"Access-Control-Request-Method", "POST"}}, {}});
    EXPECT_EQ(no_origin.status, 403);
    // The host is the right one but the port is 1. An origin is scheme, host and port together, so
    // this is a foreign one.
    auto foreign_pre = http(port, Request{"OPTIONS", "/api/set_delay", {},
                                          {{"Origin", "http://127.0.0.1:1"}, {"Access-Control-Request-Method", "POST"}}, {}});
    EXPECT_EQ(foreign_pre.status, 403);
    EXPECT_FALSE(foreign_pre.header("access-control-allow-origin"));

    // A foreign page's POST changes nothing.
    auto foreign = http(port, Request{"POST", "/api/set_delay", R"({"delay_ms": 5000})",
                                      {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}}, {}});
    // A browser sends a text/plain POST without a preflight, so refusing preflights would not stop
    // it. The POST itself has to be refused before its handler runs.
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body, R"({"success": false, "error": "Origin not allowed"})");
    // Browsers send the literal text null for pages with an opaque origin, such as a sandboxed
    // frame. It must count as foreign, not as a missing Origin.
    auto null_origin = http(port, Request{"POST", "/api/stop", "", {{"Origin", "null"}}, {}});
    EXPECT_EQ(null_origin.status, 403);
    // Shows that neither refused handler ran: the first would have made the target 5000 and the
    // second would have set is_running to false.
    auto status = ordered_json::parse(get(port, "/api/status").body);
    EXPECT_EQ(status["target_delay_ms"], 0);
    EXPECT_EQ(status["is_running"], true);

    // The same body as the refused POST, now from the service's own origin, so the origin is what
    // decides.
    auto allowed = http(port, Request{"POST", "/api/set_delay", R"({"delay_ms": 5000})", {{"Origin", own}}, {}});
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.header("access-control-allow-origin").value_or(""), own);
    EXPECT_EQ(allowed.header("access-control-allow-credentials").value_or(""), "true");

    auto read = http(port, Request{"GET", "/api/status", {}, {{"Origin", own}}, {}});
    EXPECT_EQ(read.header("access-control-allow-origin").value_or(""), own);
    EXPECT_EQ(read.header("access-control-expose-headers").value_or(""), "Content-Length");
    // Without an Origin header the request is still served, but no cross-origin headers are added.
    auto plain = get(port, "/api/status");
    EXPECT_FALSE(plain.header("access-control-allow-origin"));
    EXPECT_FALSE(plain.header("access-control-allow-credentials"));
}

// Checks exact reply bytes along with the conversion of delay_ms and the mode. A target above the
// previous one answers building_delay, an equal or lower one above zero answers delayed, and zero
// answers disconnected.
TEST_F(HttpApi, SetDelayRepliesInOrder) {
    log::Capture capture;
    // Each row runs after the previous one (the mode depends on the previous target).
    struct Case {
        // Fractions are cut, so 750.5 becomes 750 and 0.4 becomes 0; true counts as 1, a negative
        // number becomes 0 and a missing key means 0. The limit is inclusive: 86400000 passes and
        // 86400001 does not. 18446744073709551615 is the largest unsigned 64-bit value; read as
        // signed it would be -1 and pass as 0, so the range check must come before any narrowing.
        std::string body;
        int status;
        std::string reply;
    } cases[] = {
        {"{}", 200, R"({"success": true, "delay_ms": 0, "mode": "disconnected"})"},
        {R"({"delay_ms": 5000})", 200, R"({"success": true, "delay_ms": 5000, "mode": "building_delay"})"},
        {R"({"delay_ms": 5000})", 200, R"({"success": true, "delay_ms": 5000, "mode": "delayed"})"},
        {R"({"delay_ms": 750.5})", 200, R"({"success": true, "delay_ms": 750, "mode": "delayed"})"},
        {R"({"delay_ms": true, "other": 1})", 200, R"({"success": true, "delay_ms": 1, "mode": "delayed"})"},
        {R"({"delay_ms": -1})", 200, R"({"success": true, "delay_ms": 0, "mode": "disconnected"})"},
        {R"({"delay_ms": 0.4})", 200, R"({"success": true, "delay_ms": 0, "mode": "disconnected"})"},
        {R"({"delay_ms": 86400000})", 200, R"({"success": true, "delay_ms": 86400000, "mode": "building_delay"})"},
        {R"({"delay_ms": "5000"})", 400, R"({"success": false, "error": "delay_ms must be a number"})"},
        {R"({"delay_ms": null})", 400, R"({"success": false, "error": "delay_ms must be a number"})"},
        {R"({"delay_ms": [1]})", 400, R"({"success": false, "error": "delay_ms must be a number"})"},
        {"", 400, R"({"success": false, "error": "Invalid JSON"})"},
        {"hello", 400, R"({"success": false, "error": "Invalid JSON"})"},
        {R"({"delay_ms": 86400001})", 400, R"j({"success": false, "error": "delay_ms must be at most 86400000 (24 hours)"})j"},
        {R"({"delay_ms": 1e300})", 400, R"j({"success": false, "error": "delay_ms must be at most 86400000 (24 hours)"})j"},
        {R"({"delay_ms": 18446744073709551615})", 400, R"j({"success": false, "error": "delay_ms must be at most 86400000 (24 hours)"})j"},
        {"[5000]", 500, R"({"success": false, "error": "'list' object has no attribute 'get'"})"},
    };
    // Rows share one service and must keep their order. Moving the second {"delay_ms": 5000}
    // first, for example, would turn its delayed into building_delay.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = post(port, "/api/set_delay", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
        EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    }
    // Refusals changed nothing.
    EXPECT_EQ(ordered_json::parse(get(port, "/api/status").body)["target_delay_ms"], 86400000);
    // Exactly one row, [5000], is valid JSON without being an object, so the line must appear
    // once. The plain 400 refusals do not log it.
    EXPECT_EQ(capture.matching("Error setting delay: 'list' object has no attribute 'get'").size(), 1u);
    EXPECT_TRUE(capture.contains("Delay set to 5000ms, mode: building_delay"));
}

// Takes the ingest through stop, a second stop, start and a second start, checking the port itself
// besides the status, then checks that skipping to live clears a delay.
TEST_F(HttpApi, StopStartAndSkipToLive) {
    const int ingest = svc->ingest_port();
    ASSERT_TRUE(test::wait_for_port(ingest, 15.0));  // the ingest opens just after the HTTP server
    auto stop = post(port, "/api/stop", "");
    EXPECT_EQ(stop.status, 200);
    EXPECT_EQ(stop.body, R"({"success": true, "message": "Stream processing stopped"})");
    // No wait here: by the time the stop reply arrives, the ingest port must already be closed.
    EXPECT_FALSE(port_open(ingest));
    EXPECT_EQ(ordered_json::parse(get(port, "/api/status").body)["is_running"], false);
    EXPECT_EQ(post(port, "/api/stop", "").status, 200);  // again, with nothing running

    auto start = post(port, "/api/start", "");
    EXPECT_EQ(start.body, R"({"success": true, "message": "Stream processing started"})");
    // Unlike the stop, the start is given time for the port to open, and is_running is read after
    // that.
    EXPECT_TRUE(test::wait_for_port(ingest, 15.0));
    EXPECT_EQ(ordered_json::parse(get(port, "/api/status").body)["is_running"], true);
    EXPECT_EQ(post(port, "/api/start", "").status, 200);  // while running: nothing changes

    // Sets a delay above zero so that the skip has something to undo; with the target already 0,
    // the checks below would pass even if the skip did nothing.
    post(port, "/api/set_delay", R"({"delay_ms": 3000})");
    auto skip = post(port, "/api/skip_to_live", "");
    EXPECT_EQ(skip.body, R"({"success": true, "message": "Skipped to live"})");
    auto status = ordered_json::parse(get(port, "/api/status").body);
    EXPECT_EQ(status["target_delay_ms"], 0);
    EXPECT_EQ(status["mode"], "disconnected");
}

// Occupies the ingest port before the service starts, then frees it. The failed ingest must not
// take the HTTP server down, and a later /api/start must recover without a new service.
TEST_F(HttpApi, IngestPortTakenLeavesTheApiUpAndTheStatusHonest) {
    // The fixture's own service is ended first, so that the one created below is alone on the
    // settings folder.
    svc.reset();
    const int ingest = test::free_port();
    int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(ingest));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is held by a plain listening socket of this test, so the service's own attempt to
    // bind it fails.
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 4), 0);
    // Opened before the service is created, or the error line could be logged before anyone
    // records it.
    log::Capture capture;
    // The third argument is the web port and the fourth the ingest port. start() is not used
    // because it does not pass ports, so the port member has to be set by hand below.
    svc = std::make_unique<test::RunningService>(settings(), web(), test::free_port(), ingest);
    ASSERT_TRUE(svc->ready());
    port = svc->web_port();
    // The HTTP server answers before the ingest has tried its port: wait for the outcome.
    ASSERT_TRUE(test::wait_until([&] { return capture.contains("RTMP server error:"); }, 30.0));
    auto status = ordered_json::parse(get(port, "/api/status").body);
    EXPECT_EQ(status["is_running"], false);
    // One failed attempt gives one line, so the failure is not reported over and over while the
    // port stays taken.
    EXPECT_EQ(capture.matching("RTMP server error:").size(), 1u);
    ::close(blocker);
    EXPECT_EQ(post(port, "/api/start", "").status, 200);  // the port is free now
    EXPECT_TRUE(test::wait_for_port(ingest, 15.0));
    EXPECT_EQ(ordered_json::parse(get(port, "/api/status").body)["is_running"], true);
}

// Runs the destination and key routes as one long conversation: a row's reply depends on the rows
// before it, and the GET after a refused POST shows that the old value was kept. Rows cannot be
// reordered or dropped without working out the later replies again.
TEST_F(HttpApi, DestinationRoutes) {
    const std::string host = StreamController::DEFAULT_INGEST_HOST;
    log::Capture capture;
    struct Case {
        const char* method;
        const char* route;
        // A mask shows the last four characters: live_12345 gives ***2345. A key of four
        // characters such as abcd gives **** so that nothing of it shows. An unset stream key also
        // gives ****, so has_key tells them apart, while an unset custom key gives an empty mask.
        std::string body;
        int status;
        // An empty reply means the row checks the status alone. In the stream_keys rows, "1": ""
        // is dropped but "2": "   " is kept, hence the count of 2; a body of {} clears the whole
        // map.
        std::string reply;
    } cases[] = {
        {"GET", "/api/twitch_server", "", 200, R"({"server": ""})"},
        {"POST", "/api/twitch_server", "{}", 200,
         R"({"success": true, "server": "", "effective_server": "rtmp://)" + host + R"(/app"})"},
        {"POST", "/api/twitch_server", R"({"server": "  cdg.example"})", 200,
         R"({"success": true, "server": "  cdg.example", "effective_server": "rtmp://  cdg.example/app"})"},
        {"POST", "/api/twitch_server", R"({"server": "rtmp://x.example/app"})", 200,
         R"({"success": true, "server": "rtmp://x.example/app", "effective_server": "rtmp://x.example/app"})"},
        {"POST", "/api/twitch_server", R"({"server": 5})", 400, R"({"success": false, "error": "server must be a string"})"},
        {"POST", "/api/twitch_server", R"({"server": null})", 400, R"({"success": false, "error": "server must be a string"})"},
        {"POST", "/api/twitch_server", "[]", 500, R"({"success": false, "error": "'list' object has no attribute 'get'"})"},
        {"GET", "/api/twitch_server", "", 200, R"({"server": "rtmp://x.example/app"})"},

        {"GET", "/api/stream_key", "", 200, R"({"stream_key_masked": "****", "has_key": false})"},
        {"POST", "/api/stream_key", R"({"stream_key": "abcd"})", 200, R"({"success": true, "has_key": true})"},
        {"GET", "/api/stream_key", "", 200, R"({"stream_key_masked": "****", "has_key": true})"},
        {"POST", "/api/stream_key", R"({"stream_key": "live_12345"})", 200, R"({"success": true, "has_key": true})"},
        {"GET", "/api/stream_key", "", 200, R"({"stream_key_masked": "***2345", "has_key": true})"},
        {"POST", "/api/stream_key", R"({"stream_key": 12345})", 400, R"({"success": false, "error": "stream_key must be a string"})"},
        {"GET", "/api/stream_key", "", 200, R"({"stream_key_masked": "***2345", "has_key": true})"},

        {"GET", "/api/forward_target", "", 200,
         R"({"use_custom_rtmp": false, "twitch_server": "rtmp://x.example/app", "custom_server": "", "custom_stream_key_masked": "", "has_custom_stream_key": false})"},
        {"POST", "/api/forward_target", R"({"use_custom_rtmp": true, "custom_server": "   "})", 400,
         R"({"success": false, "error": "custom_server is required when custom RTMP is enabled"})"},
        {"POST", "/api/forward_target", R"({"use_custom_rtmp": "false", "custom_server": "a.example"})", 400,
         R"({"success": false, "error": "custom_stream_key is required when custom RTMP is enabled"})"},
        {"POST", "/api/forward_target", R"({"use_custom_rtmp": true, "custom_server": 5})", 500,
         R"({"success": false, "error": "'int' object has no attribute 'strip'"})"},
        {"POST", "/api/forward_target",
         R"({"use_custom_rtmp": true, "custom_server": " a.example/live ", "custom_stream_key": "\u3000sk_98765 "})", 200,
         R"({"success": true, "use_custom_rtmp": true, "forward_server": "rtmp://a.example/live", "has_stream_key": true})"},
        {"POST", "/api/forward_target", R"({"use_custom_rtmp": true, "custom_server": "rtmps://b.example/live"})", 400, ""},
        {"GET", "/api/forward_target", "", 200,
         R"({"use_custom_rtmp": true, "twitch_server": "rtmp://x.example/app", "custom_server": "a.example/live", "custom_stream_key_masked": "***8765", "has_custom_stream_key": true})"},
        {"POST", "/api/forward_target", R"({"use_custom_rtmp": false, "custom_server": 0})", 200,
         R"({"success": true, "use_custom_rtmp": false, "forward_server": "rtmp://x.example/app", "has_stream_key": true})"},
        {"GET", "/api/forward_target", "", 200,
         R"({"use_custom_rtmp": false, "twitch_server": "rtmp://x.example/app", "custom_server": "", "custom_stream_key_masked": "***8765", "has_custom_stream_key": true})"},

        {"GET", "/api/stream_keys", "", 200, R"({"stream_keys": {}, "use_custom_rtmp": false})"},
        {"POST", "/api/stream_keys", R"({"stream_keys": {"0": "  key_zero_1 ", "1": "", "2": "   "}})", 200,
         R"({"success": true, "stream_keys_count": 2})"},
        {"GET", "/api/stream_keys", "", 200, R"({"stream_keys": {"0": "***ro_1", "2": "****"}, "use_custom_rtmp": false})"},
        {"POST", "/api/stream_keys", R"({"stream_keys": null})", 400, R"({"success": false, "error": "stream_keys must be a dictionary"})"},
        {"POST", "/api/stream_keys", R"({"stream_keys": [1]})", 400, R"({"success": false, "error": "stream_keys must be a dictionary"})"},
        {"GET", "/api/stream_keys", "", 200, R"({"stream_keys": {"0": "***ro_1", "2": "****"}, "use_custom_rtmp": false})"},
        {"POST", "/api/stream_keys", "{}", 200, R"({"success": true, "stream_keys_count": 0})"},
        {"POST", "/api/stream_keys", "", 500, ""},
    };
    // The body is part of the trace because several rows share a method and route.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.route + " " + c.body);
        auto r = http(port, Request{c.method, c.route, c.body, {}, {}});
        EXPECT_EQ(r.status, c.status);
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply);
        }
    }
    EXPECT_TRUE(capture.contains("Twitch server set to Auto (using " + host + ")"));
    // Three blanks follow the colon: one belongs to the message and two to the value, which is
    // logged untrimmed.
    EXPECT_TRUE(capture.contains("Twitch server set to:   cdg.example"));
    EXPECT_TRUE(capture.contains("Stream keys updated: ['0', '2']"));
    EXPECT_TRUE(capture.contains("Stream keys updated: []"));
    EXPECT_TRUE(capture.contains("Stream key set"));
    // Keys never reach a log line.
    for (const char* key : {"live_12345", "sk_98765", "key_zero_1"})
        EXPECT_TRUE(capture.matching(key).empty()) << key;
}

// Covers two small records. An overlay update is merged into the stored settings key by key; the
// onboarding flag is worked out from two possible keys by truthiness.
TEST_F(HttpApi, OverlayAndOnboarding) {
    const std::string defaults =
        R"({"position": "top-right", "size": "medium", "visibility": "always", "show_dot": true, )"
        R"("label_live": "EN DIRECT", "label_building": "AJOUT D\u00c9LAI...", "label_delayed": "\u2212{seconds}s D\u00c9LAI", )"
        R"("bg_opacity": 0.75, "blur_intensity": 10, "border_radius": 8, "accent_live": "#22c55e", )"
        R"("accent_building": "#eab308", "accent_delayed": "#6366f1", "pulse_animation": true, "entrance_animation": true})";
    EXPECT_EQ(get(port, "/api/overlay_settings").body, defaults);
    EXPECT_EQ(get(port, "/api/onboarding").body, R"({"twitter_prompt_seen": false})");

    log::Capture capture;
    // Known keys take whatever value is sent, even text for bg_opacity or null for show_dot;
    // unknown keys are dropped and keys not sent keep their values.
    auto set = post(port, "/api/overlay_settings", R"({"size": "large", "bogus": 1, "bg_opacity": "x", "show_dot": null})");
    EXPECT_EQ(set.status, 200);
    auto record = ordered_json::parse(set.body)["settings"];
    EXPECT_EQ(record["size"], "large");
    EXPECT_EQ(record["bg_opacity"], "x");
    EXPECT_TRUE(record["show_dot"].is_null());
    EXPECT_FALSE(record.contains("bogus"));
    // The defaults hold 15 keys, so the update neither added nor removed one, and the order still
    // starts with position.
    EXPECT_EQ(record.size(), 15u);
    EXPECT_EQ(record.begin().key(), "position");
    // The settings' JSON text, its escapes written once.
    EXPECT_TRUE(capture.contains(R"(Overlay settings saved: {"position": "top-right", "size": "large")"));
    EXPECT_TRUE(capture.contains(R"("label_delayed": "\u2212{seconds}s D\u00c9LAI")"));
    // In a raw string this is two backslashes and a u, which is what the text would contain if it
    // had been escaped a second time.
    EXPECT_TRUE(capture.matching(R"(\\u)").empty());
    // A list that parses is a 400 here, while text that does not parse is a 500.
    EXPECT_EQ(post(port, "/api/overlay_settings", "[1]").status, 400);
    EXPECT_EQ(post(port, "/api/overlay_settings", "nope").status, 500);
    // The status must embed the record from the successful update, so the two refused bodies left
    // it alone.
    EXPECT_EQ(ordered_json::parse(get(port, "/api/status").body)["overlay"], record);

    // twitter_prompt_seen decides when it is present, even over never_ask_again; without it
    // never_ask_again does, and with neither the flag becomes true. Truthiness follows Python: the
    // text "no" is true and null is false.
    struct Case {
        const char* body;
        const char* reply;
    } cases[] = {
        {"{}", R"({"success": true, "twitter_prompt_seen": true})"},
        {R"({"never_ask_again": false})", R"({"success": true, "twitter_prompt_seen": false})"},
        {R"({"twitter_prompt_seen": false, "never_ask_again": true})", R"({"success": true, "twitter_prompt_seen": false})"},
        {R"({"twitter_prompt_seen": "no"})", R"({"success": true, "twitter_prompt_seen": true})"},
        {R"({"twitter_prompt_seen": null})", R"({"success": true, "twitter_prompt_seen": false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(post(port, "/api/onboarding", c.body).body, c.reply) << c.body;
    EXPECT_EQ(post(port, "/api/onboarding", "[]").status, 500);
    // The last row left the flag false, and the refused list must not have changed that.
    EXPECT_EQ(get(port, "/api/onboarding").body, R"({"twitter_prompt_seen": false})");
}

TEST_F(HttpApi, AMalformedBodyIsAnsweredWithWhereAndWhatIsWrong) {
    // On every route but set_delay ("Invalid JSON"), a cut-off body and one with more after the
    // value alike; the body itself is never quoted.
    const char* routes[] = {"/api/twitch_server", "/api/stream_key",       "/api/forward_target",
                            "/api/stream_keys",   "/api/overlay_settings", "/api/onboarding"};
    // Columns count from 1. In nope the n could begin null, so the mistake is at the o, column 2.
    // In {"server": } eleven characters come before the stray brace, giving 12. For [1, the column
    // is 4, one past the last character.
    const std::pair<const char*, const char*> bodies[] = {
        {"nope", "invalid JSON at line 1, column 2: expected a value"},
        {R"({"server": })", "invalid JSON at line 1, column 12: expected a value"},
        {"[1,", "invalid JSON at line 1, column 4: the text ends before the value is complete"},
        {R"({"a": 1} {)", "invalid JSON at line 1, column 10: unexpected text after the value"},
    };
    // Every body goes to every route, 4 by 6 requests, and the message must not depend on the
    // route.
    for (const auto& [body, message] : bodies) {
        for (const char* route : routes) {
            SCOPED_TRACE(std::string(route) + " " + body);
            auto r = post(port, route, body);
            EXPECT_EQ(r.status, 500);
            // The expected text is built with py_dumps, which writes the same spacing as the
            // service's replies.
            EXPECT_EQ(r.body, py_dumps(ordered_json{{"success", false}, {"error", message}}));
        }
    }
}

// Stores something through each saving route, looks at the file, then restarts. The two saved keys
// must come back although the file does not show them in plain text, and the plain stream key must
// not come back at all.
TEST_F(HttpApi, SettingsSurviveARestartAndKeysStayProtected) {
    post(port, "/api/twitch_server", R"({"server": "fra.example"})");
    post(port, "/api/forward_target", R"({"use_custom_rtmp": true, "custom_server": "c.example/live", "custom_stream_key": "custom_secret_1"})");
    post(port, "/api/stream_keys", R"({"stream_keys": {"0": "index_secret_0"}})");
    post(port, "/api/overlay_settings", R"({"label_live": "ON AIR \u00e9"})");
    post(port, "/api/onboarding", "{}");
    post(port, "/api/stream_key", R"({"stream_key": "memory_only_key"})");

    const std::string file = test::read_file(settings_file());
    for (const char* secret : {"custom_secret_1", "index_secret_0", "memory_only_key"})
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    // Shows that the right file was read. Without this, a missing or empty file would pass the
    // three searches above.
    EXPECT_NE(file.find("\"twitch_server\": \"fra.example\""), std::string::npos);

    restart();
    EXPECT_EQ(get(port, "/api/twitch_server").body, R"({"server": "fra.example"})");
    // Only the masks can show that a key was read back: custom_secret_1 ends in et_1 and
    // index_secret_0 in et_0.
    EXPECT_EQ(get(port, "/api/forward_target").body,
              R"({"use_custom_rtmp": true, "twitch_server": "fra.example", "custom_server": "c.example/live", "custom_stream_key_masked": "***et_1", "has_custom_stream_key": true})");
    EXPECT_EQ(get(port, "/api/stream_keys").body, R"({"stream_keys": {"0": "***et_0"}, "use_custom_rtmp": true})");
    EXPECT_EQ(ordered_json::parse(get(port, "/api/overlay_settings").body)["label_live"], "ON AIR \u00e9");
    EXPECT_EQ(get(port, "/api/onboarding").body, R"({"twitter_prompt_seen": true})");
    // /api/stream_key keeps its key in memory, so a new instance starts without one.
    EXPECT_EQ(get(port, "/api/stream_key").body, R"({"stream_key_masked": "****", "has_key": false})");
}

TEST_F(HttpApi, AFailedSettingsWriteAnswers500) {
    // The settings folder turns into a file: nothing can be written there any more.
    fs::remove_all(settings());
    // A plain file under the folder's name makes writing fail whatever rights the test runs with,
    // which removing write permission would not do for root.
    write(settings(), "not a folder");
    log::Capture capture;
    // The bodies are valid, so the 500 can only come from the save. /api/stream_key is not listed
    // because its key is never written to the file.
    const char* const writers[][2] = {{"/api/twitch_server", R"({"server": "x.example"})"},
                                      {"/api/forward_target", R"({"use_custom_rtmp": false})"},
                                      {"/api/stream_keys", R"({"stream_keys": {}})"},
                                      {"/api/overlay_settings", "{}"},
                                      {"/api/onboarding", "{}"}};
    for (const auto& [route, body] : writers) {
        SCOPED_TRACE(route);
        auto r = post(port, route, body);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, R"({"success": false, "error": "Failed to save settings"})");
    }
    // At least one line for each of the five routes; a save may log more than one.
    EXPECT_GE(capture.matching("Failed to save server config:").size(), 5u);
}

TEST_F(HttpApi, ASettingsWriteWaitingForTheFileHoldsUpOnlyItsOwnRequest) {
    // Another writer of the same file (as the desktop shell is) holds the file's lock.
    std::promise<void> release, held;
    // The lock is held for as long as the update callback runs. The callback reports through held
    // that it is inside, then sleeps until release is set.
    std::thread other([&] {
        settings::SettingsFile(settings()).update([&](ordered_json& obj) {
            obj["startup_enabled"] = true;
            held.set_value();
            release.get_future().wait();
        });
    });
    // The POST must not start before the lock is taken, or it could save at once and the test
    // would show nothing.
    held.get_future().wait();
    // Sent from another thread because post() blocks until the reply. The explicit async policy
    // matters: a deferred task would not start until get(), and wait_for below would answer
    // deferred instead of timeout.
    auto saving = std::async(std::launch::async, [&] { return post(port, "/api/onboarding", R"({"twitter_prompt_seen": true})"); });
    // Gives the POST time to reach the service and start waiting for the lock before the status
    // requests are timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(get(port, "/api/status").status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));  // a stalled one waits for the lock
    }
    // The save is still unanswered, so it really was waiting while the status requests were
    // served.
    EXPECT_EQ(saving.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Has to come before join(): the other thread sits in its callback until this is set, and
    // joining first would hang.
    release.set_value();
    other.join();
    auto reply = saving.get();
    EXPECT_EQ(reply.status, 200);
    // Both writers' keys are kept.
    const std::string stored = test::read_file(settings_file());
    // The service has to read the file again once it has the lock; writing back an older copy
    // would lose startup_enabled.
    EXPECT_NE(stored.find("\"startup_enabled\": true"), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"twitter_prompt_seen\": true"), std::string::npos) << stored;
}

// Pins the whole status reply byte for byte, with key order, spacing and 0.0 as against 0. A new
// or moved field has to be entered here, and so does a new version number, which is written out as
// a literal.
TEST_F(HttpApi, IdleStatusBytes) {
    const std::string host = StreamController::DEFAULT_INGEST_HOST;
    const std::string want =
        R"({"is_connected": false, "is_running": true, "mode": "disconnected", "overlay_mode": "disconnected", )"
        R"("target_delay_ms": 0, "current_delay_ms": 0, "is_building": false, "packets_received": 0, "packets_sent": 0, )"
        R"("packets_dropped": 0, "packets_lost_total": 0, "forward_gap_packets": 0, "packet_loss_pct": 0.0, )"
        R"("bytes_received": 0, "bytes_sent": 0, "video_frames": 0, "audio_frames": 0, "buffer_duration_ms": 0, )"
        R"("start_time": null, "uptime_seconds": 0, "version": "3.5.0", "update_available": null, "is_forwarding": false, )"
        R"("twitch_server": "rtmp://)" + host + R"(/app", "forward_server": "rtmp://)" + host + R"(/app", )"
        R"("use_custom_rtmp": false, "has_stream_key": false, "active_streams": 0, "overlay": )" +
        get(port, "/api/overlay_settings").body +
        // Where the encoder publishes, with the ingest port in use (a free one here, not 1935).
        R"(, "encoder_url": "rtmp://127.0.0.1:)" + std::to_string(svc->ingest_port()) + R"(/live", )"
        // No stream yet: the figures claim nothing, and no session is wanted.
        R"("figures": {"scope": "none", "since": null, "ended_at": null, "received": 0, "released": 0, )"
        R"("dropped": 0, "not_forwarded": 0, "forwarded": 0, "forwarded_bytes": 0, "repeated": 0, "skipped": 0, )"
        R"("lost": 0, "loss_pct": 0.0}, )"
        R"("relay": {"state": "idle", "error": null, "next_attempt_in_s": null, "attempts": 0, "queued_ms": 0, )"
        R"("session_server": null, "reason": null}})";
    // The overlay part was taken from its own route, so this also shows that both routes write the
    // record alike.
    EXPECT_EQ(get(port, "/api/status").body, want);

    // A pending update from the desktop shell, in both forms.
    svc->on_loop([&] {
        // announce() is run through on_loop, on the service's own loop, not from the test thread.
        // The lambda returns a dummy 0 for on_loop to hand back.
        svc->service().announce(std::make_shared<const PendingUpdate>(PendingUpdate{"3.6.0", "", true}));
        return 0;
    });
    // dump() writes the parsed value without blanks, unlike the service's own replies.
    // failed_attempt appears when it is true and is left out when false, as the second form shows.
    EXPECT_EQ(ordered_json::parse(get(port, "/api/status").body)["update_available"].dump(),
              R"({"version":"3.6.0","release_notes":"","failed_attempt":true})");
    svc->on_loop([&] {
        svc->service().announce(std::make_shared<const PendingUpdate>(PendingUpdate{"3.6.0", "notes", false}));
        return 0;
    });
    EXPECT_EQ(ordered_json::parse(get(port, "/api/status").body)["update_available"].dump(),
              R"({"version":"3.6.0","release_notes":"notes"})");
}

TEST_F(HttpApi, ConnectionLimitsAndKeepAlive) {
    // Two requests on one connection, both answered.
    const std::string h = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Both requests go out in one piece. The first has no Connection: close, so the server must
    // keep the connection open and go on to the second, which then ends it.
    std::string both = test::http_raw(port, "GET /api/onboarding HTTP/1.1\r\n" + h + "\r\n" +
                                                "GET /api/twitch_server HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n");
    EXPECT_NE(both.find(R"({"twitter_prompt_seen": false})"), std::string::npos);
    EXPECT_NE(both.find(R"({"server": ""})"), std::string::npos);

    // An oversized body is refused on its announced length, before any of it is read.
    auto r = test::parse_reply(test::http_raw(port, "POST /api/set_delay HTTP/1.1\r\n" + h +
                                                        "Content-Length: 2097152\r\n\r\n"));
    // 2097152 is 2 x 1024 x 1024 bytes. No body follows the headers, so a server that waited for
    // it would not answer here.
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(get(port, "/api/status").status, 200);
}

// Checks the life of one service through its log lines and ports, without the page files of the
// fixture. The capture opens before the service so that the first lines are in it.
TEST(ServiceLifecycle, StartUpOrderAndCleanUpOnCancellation) {
    test::TempDir dir;
    fs::create_directories(dir.path() + "/web");
    log::Capture capture;
    auto svc = std::make_unique<test::RunningService>(dir.path() + "/settings", dir.path() + "/web");
    ASSERT_TRUE(svc->ready());
    const int web = svc->web_port();
    const int ingest = svc->ingest_port();
    ASSERT_TRUE(test::wait_for_port(ingest, 15.0));
    // Copied once the ingest port answers, so the lines are a fixed snapshot while the service may
    // go on logging.
    const auto lines = capture.lines();
    // Gives the position of the first line holding the text, or -1 when there is none.
    auto index_of = [&](const std::string& text) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
        return -1L;
    };
    const long http_line = index_of("HTTP server started on http://127.0.0.1:" + std::to_string(web));
    const long start_line = index_of("Starting Tarrowvane server on http://127.0.0.1:" + std::to_string(web));
    const long rtmp_line = index_of("RTMP server started on rtmp://127.0.0.1:" + std::to_string(ingest) + "/live");
    // The first check rules out -1, and the two strict comparisons after it then fail for a
    // missing line as well as for one out of order.
    EXPECT_GE(http_line, 0);
    EXPECT_GT(start_line, http_line);
    EXPECT_GT(rtmp_line, start_line);

    // Cancelling the run stops the controller, then takes the HTTP server down; no failure.
    svc->shutdown();
    // An empty failure text means the cancellation counted as a normal end. The ports are tried
    // without waiting, so shutdown() must not return before both are closed.
    EXPECT_EQ(svc->failure(), "");
    EXPECT_TRUE(capture.contains("Tarrowvane server stopped"));
    EXPECT_FALSE(port_open(web));
    EXPECT_FALSE(port_open(ingest));
}

}  // namespace
}  // namespace tv
