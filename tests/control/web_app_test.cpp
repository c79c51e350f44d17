// The HTTP application's rules without sockets: routing, HEAD twins, 404/405, the static folder,
// the Host guard and the cross-origin rules.
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "control/web_app.h"
#include "page_folder.h"
#include "platform/file_paths.h"
#include "support/support.h"

namespace tv::control {
namespace {

namespace fs = std::filesystem;
// Hands HttpRequest values to WebApp and runs its handle() coroutine to the end on a private
// io_context, so no socket is opened. The fixture makes a page folder, registers the routes, then
// the static folder, then the cross-origin rules. run() adds an accepted Host unless the test
// gives one, because the guard would otherwise refuse the request. The calls counter shows whether
// a refused request still reached a handler. PORT is part of every accepted Host and Origin, so
// the literals with 3000 must change with it.
constexpr int PORT = 3000;

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A page folder with a sub-folder and a folder beside it, plus the side's own entries.
struct PageTree {
    // Must stay first: web and outside are built from it, and members are initialised in the order
    // of declaration.
    test::TempDir dir;
    std::string web = dir.path() + "/web";
    std::string outside = dir.path() + "/outside";
    PageTree() {
        fs::create_directories(web + "/sub");
        fs::create_directories(outside);
        write(web + "/index.html", "<p>index</p>");
        write(web + "/sub/inner.txt", "inner");
        // The file that the path-climbing targets try to reach; it exists, so a 404 for it is not
        // just a missing file.
        write(outside + "/secret.txt", "secret");
        test::add_side_entries(web, outside);
    }
};

class WebAppTest : public ::testing::Test {
protected:
    WebAppTest() {
        app.set_service_port(PORT);
        app.add_route("POST", "/api/set_delay", "set", [this](const HttpRequest& r) { return reply("set:" + r.body); });
        app.add_route("GET", "/api/status", "status", [this](const HttpRequest&) { return reply("status"); });
        // Without co_await or co_return this lambda is an ordinary function: it throws when
        // called, before there is an awaitable. handle() must therefore guard the call itself and
        // not only the wait for its result.
        app.add_route("GET", "/api/boom", "boom", [](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
            throw std::runtime_error("broken");
        });
        // Registered ahead of the static folder, which sits on the same path "/".
        app.add_route("GET", "/", "index", [this](const HttpRequest&) { return reply("index page"); });
        app.add_static("/", pages.web);
        app.enable_cors();
        // Loops over a copy, so that the iteration stays valid even if cors_add changes the app's
        // own list.
        for (const auto& r : std::vector<Route>(app.routes())) app.cors_add(r);
    }

    // Takes the text by value because the coroutine outlives the call that made it, and a
    // reference to the caller's temporary would dangle. An Asio awaitable starts only when
    // awaited, so calls counts handlers that really ran.
    boost::asio::awaitable<HttpResponse> reply(std::string text) {
        calls++;
        co_return HttpResponse::json(ordered_json{{"r", text}});
    }

    // io.run() returns once the coroutine has finished, so f.get() does not block; it rethrows
    // whatever escaped handle(). Header names are compared exactly, so tests must write "host" in
    // lower case or a second one is added.
    HttpResponse run(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                     std::string body = "") {
        HttpRequest req;
        req.method = std::move(method);
        req.target = std::move(target);
        bool has_host = false;
        for (auto& [n, v] : headers) has_host = has_host || n == "host";
        if (!has_host) headers.emplace_back("host", "127.0.0.1:3000");
        req.headers = std::move(headers);
        req.body = std::move(body);
        boost::asio::io_context io;
        auto f = boost::asio::co_spawn(io, app.handle(std::move(req)), boost::asio::use_future);
        io.run();
        return f.get();
    }

    PageTree pages;
    WebApp app;
    int calls = 0;
};

TEST_F(WebAppTest, GetRoutesHaveHeadTwinsAndTheStaticRouteComesLast) {
    std::vector<std::string> table;
    // Each GET is followed directly by its HEAD twin, and POST gets none.
    for (const auto& r : app.routes()) table.push_back(r.method + " " + r.path + (r.is_static ? " static" : ""));
    EXPECT_EQ(table, (std::vector<std::string>{"POST /api/set_delay", "GET /api/status", "HEAD /api/status",
                                               "GET /api/boom", "HEAD /api/boom", "GET /", "HEAD /",
                                               "GET / static", "HEAD / static"}));
    EXPECT_EQ(run("HEAD", "/api/status").body, R"({"r": "status"})");  // the server drops it on the wire
    // HEAD runs the GET handler itself, once.
    EXPECT_EQ(calls, 1);
}

TEST_F(WebAppTest, MethodAndPathRules) {
    // The static folder on "/" matches any path but takes only GET and HEAD. So DELETE on
    // /api/set_delay lists "POST,GET,HEAD", its own route plus the folder, and POST on /nowhere
    // lists "GET,HEAD" from the folder alone. A query is ignored when matching, but a trailing
    // slash makes a different path, which ends as a missing file.
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* allow;
    } cases[] = {
        {"POST", "/api/set_delay", 200, nullptr},
        {"GET", "/api/set_delay", 404, nullptr},  // falls to the static folder
        {"DELETE", "/api/set_delay", 405, "POST,GET,HEAD"},
        {"POST", "/api/status", 405, "GET,HEAD"},
        {"POST", "/nowhere", 405, "GET,HEAD"},
        {"GET", "/nowhere", 404, nullptr},
        {"GET", "/api/status?x=1", 200, nullptr},
        {"GET", "/api/status/", 404, nullptr},
        {"GET", "/api/boom", 500, nullptr},
        {"GET", "relative", 400, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        HttpResponse r = run(c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        if (c.allow) {
            EXPECT_EQ(r.get_header("Allow").value_or(""), c.allow);
        }
    }
    // The thrown text "broken" must not reach the client.
    EXPECT_EQ(run("GET", "/api/boom").body, "500: Internal Server Error");
}

TEST_F(WebAppTest, StaticFilesNeverLeaveThePageFolder) {
    // Dots are allowed while the result stays inside: /sub/../index.html is served. Encoded dots
    // and slashes get the same 404 as plain ones. An encoded NUL must not cut the name short:
    // /index.html%00.txt would otherwise become index.html. A folder exists but is not listed,
    // hence 403 and not 404.
    std::vector<test::StaticCase> cases = {
        {"/index.html", 200, "index.html"},
        {"/sub/inner.txt", 200, "sub/inner.txt"},
        {"/sub/../index.html", 200, "index.html"},
        {"/sub", 403, nullptr},
        {"/sub/", 403, nullptr},
        {"/../outside/secret.txt", 404, nullptr},
        {"/sub/../../outside/secret.txt", 404, nullptr},
        {"/%2e%2e/outside/secret.txt", 404, nullptr},
        {"/%2E%2E%2Foutside%2Fsecret.txt", 404, nullptr},
        {"/..%2foutside/secret.txt", 404, nullptr},
        {"/missing.html", 404, nullptr},
        {"/index.html%00.txt", 404, nullptr},
    };
    for (const auto& c : test::side_static_cases()) cases.push_back(c);
    // Replies name the resolved path, so the expected root is resolved too; the two would differ
    // if the temporary folder lay behind a symbolic link.
    const std::string root = platform::real_path(pages.web).value_or("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        HttpResponse r = run("GET", c.target);
        EXPECT_EQ(r.status, c.status);
        if (c.file) {
            EXPECT_EQ(r.file.value_or(""), root + "/" + c.file);
        }
        // A refusal must not carry a path that a server could still send.
        if (c.status != 200) {
            EXPECT_FALSE(r.file.has_value());
        }
    }
    // A missing folder is reported when it is registered, not at the first request.
    EXPECT_THROW(app.add_static("/", pages.dir.path() + "/no-such-folder"), std::runtime_error);
}

TEST_F(WebAppTest, OnlyTheServicesOwnHostIsServed) {
    struct Case {
        // nullopt sends no Host header at all, which is a different case from an empty one.
        std::optional<std::string> host;
        int status;
    } cases[] = {
        {"127.0.0.1:3000", 200}, {"localhost:3000", 200}, {"LocalHost:3000", 200}, {"[::1]:3000", 200},
        {"127.0.0.1", 403},      {"127.0.0.1:3001", 403}, {"evil.example:3000", 403}, {"evil.example", 403},
        {"", 403},               {std::nullopt, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("(none)"));
        // Built by hand because run() would add a Host to the case that must have none.
        HttpRequest req;
        req.method = "GET";
        req.target = "/api/status";
        if (c.host) req.headers.emplace_back("host", *c.host);
        boost::asio::io_context io;
        auto f = boost::asio::co_spawn(io, app.handle(req), boost::asio::use_future);
        io.run();
        EXPECT_EQ(f.get().status, c.status);
    }
    EXPECT_EQ(calls, 4);
}

TEST_F(WebAppTest, PreflightIsAnsweredForTheServicesOwnOriginsOnly) {
    auto preflight = [&](std::vector<std::pair<std::string, std::string>> h, const char* target = "/api/set_delay") {
        return run("OPTIONS", target, std::move(h));
    };
    for (const char* origin : {"http://127.0.0.1:3000", "http://localhost:3000", "http://[::1]:3000"}) {
        // Only the first path has a route: a preflight is answered by its origin, whether or not
        // the path exists.
        for (const char* target : {"/api/set_delay", "/stream", "/nowhere/at/all"}) {
            SCOPED_TRACE(std::string(origin) + " " + target);
            HttpResponse r = preflight({{"origin", origin},
                                        {"access-control-request-method", "POST"},
                                        {"access-control-request-headers", "content-type, x-extra"}},
                                       target);
            EXPECT_EQ(r.status, 200);
            // The origin is echoed and not "*", because browsers reject "*" on requests with
            // credentials.
            EXPECT_EQ(r.get_header("Access-Control-Allow-Origin").value_or(""), origin);
            EXPECT_EQ(r.get_header("Access-Control-Allow-Credentials").value_or(""), "true");
            EXPECT_EQ(r.get_header("Access-Control-Allow-Methods").value_or(""), "POST");
            // The requested names come back in upper case and without the blank: "content-type,
            // x-extra" becomes "CONTENT-TYPE,X-EXTRA".
            EXPECT_EQ(r.get_header("Access-Control-Allow-Headers").value_or(""), "CONTENT-TYPE,X-EXTRA");
            EXPECT_FALSE(r.get_header("Access-Control-Max-Age"));
        }
    }
    // Refused: no Origin, no requested method, or an origin that is not ours.
    const std::vector<std::vector<std::pair<std::string, std::string>>> refused = {
        {{"access-control-request-method", "POST"}},
        {{"origin", "http://127.0.0.1:3000"}},
        {{"origin", "http://evil.example"}, {"access-control-request-method", "POST"}},
        {{"origin", "null"}, {"access-control-request-method", "POST"}},
        {{"origin", "http://127.0.0.1:3001"}, {"access-control-request-method", "POST"}},
        {{"origin", "https://127.0.0.1:3000"}, {"access-control-request-method", "POST"}},
    };
    // An origin must match in scheme, host and port: https on port 3000 and http on port 3001 are
    // both foreign. "null" is the text browsers send for an opaque origin.
    for (const auto& h : refused) {
        HttpResponse r = preflight(h);
        EXPECT_EQ(r.status, 403);
        EXPECT_FALSE(r.get_header("Access-Control-Allow-Origin"));
    }
    // No preflight, accepted or refused, may run a route's handler.
    EXPECT_EQ(calls, 0);
}

TEST_F(WebAppTest, ActualRequestsCarryCrossOriginHeadersOnlyForOwnOrigins) {
    HttpResponse own = run("GET", "/api/status", {{"origin", "http://localhost:3000"}});
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.get_header("Access-Control-Allow-Origin").value_or(""), "http://localhost:3000");
    EXPECT_EQ(own.get_header("Access-Control-Allow-Credentials").value_or(""), "true");
    EXPECT_EQ(own.get_header("Access-Control-Expose-Headers").value_or(""), "Content-Length");

    HttpResponse none = run("GET", "/api/status");
    EXPECT_FALSE(none.get_header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(none.get_header("Access-Control-Allow-Credentials"));

    // A foreign page may load a read (the browser keeps the answer from it) but changes nothing.
    HttpResponse foreign_read = run("GET", "/api/status", {{"origin", "http://evil.example"}});
    EXPECT_EQ(foreign_read.status, 200);
    EXPECT_FALSE(foreign_read.get_header("Access-Control-Allow-Origin"));
    // The reads above ran the handler, so the count restarts to cover the POST requests alone.
    calls = 0;
    for (const char* origin : {"http://evil.example", "null", "http://127.0.0.1:3001"}) {
        HttpResponse r = run("POST", "/api/set_delay", {{"origin", origin}}, R"({"delay_ms": 5})");
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, R"({"success": false, "error": "Origin not allowed"})");
        EXPECT_FALSE(r.get_header("Access-Control-Allow-Origin"));
    }
    // Refused before the handler: a 403 sent after the change had been made would be no
    // protection.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(run("POST", "/api/set_delay", {{"origin", "http://127.0.0.1:3000"}}, "x").status, 200);
    // A request without an Origin header, as tools other than browsers send, is let through.
    EXPECT_EQ(run("POST", "/api/set_delay", {}, "x").status, 200);
    EXPECT_EQ(calls, 2);
}

TEST(ContentType, ByExtension) {
    EXPECT_EQ(content_type_for("/a/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("favicon.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("favicon.ico"), "image/vnd.microsoft.icon");
    EXPECT_EQ(content_type_for("favicon.png"), "image/png");
    // Only a dot in the last path component counts: the one in "dir.d" belongs to a folder, so the
    // name has no extension and gets the general binary type.
    EXPECT_EQ(content_type_for("dir.d/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace tv::control
