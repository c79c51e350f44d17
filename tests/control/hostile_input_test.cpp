// Hostile input from a local program: deeply nested and cut-off bodies, nested overlay values,
// malformed requests, a foreign page asking for an update check, many idle connections, and
// writes interrupted by a kill. The service stays up and the settings stay readable.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/http_client.h"
#include "support/running_service.h"
#include "settings/settings_file.h"
#include "support/support.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using test::get;
using test::post;

// nested(2, "1") gives [[1]]; with an empty inner text the innermost brackets form an empty array.
// The result is always balanced, so its depth is the one unusual thing about it.
std::string nested(size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Gives each test its own directory and its own running service. Members are destroyed in reverse
// order, so the service is gone before dir is. A test that restarts the service must go on using
// port, which start() sets again, and not a copy taken earlier.
class HostileInput : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() + "/web");
        start();
    }
    // The port is asked for after the ready check, because a service that failed to start has none
    // to give.
    void start() {
        svc = std::make_unique<test::RunningService>(settings(), dir.path() + "/web");
        ASSERT_TRUE(svc->ready()) << svc->failure();
        port = svc->web_port();
    }
    void restart() {
        // The old service is destroyed before start() builds the next one on the same settings
        // directory. Without this line the assignment in start() would create the new service
        // while the old one was still running.
        svc.reset();
        start();
    }
    std::string settings() const { return dir.path() + "/settings"; }
    std::string settings_file() const { return settings() + "/tarrowvane_config.json"; }
    bool alive() { return get(port, "/api/status").status == 200; }

    test::TempDir dir;
    std::unique_ptr<test::RunningService> svc;
    int port = 0;
};

TEST_F(HostileInput, DeepOrCutOffBodiesAreRefusedOnEveryRouteThatReadsOne) {
    const std::string deep = nested(60000);  // 120 KB, well under the body cap
    // The brackets are balanced and the value is complete, so depth is the sole reason to refuse
    // this body.
    const std::string deep_in_object = R"({"server": )" + nested(60000, "1") + "}";
    // The NUL is added as a single char because inside a literal it would end the text. A reader
    // that stopped at it would see a valid request for a delay of 5.
    const std::string nul_then_garbage = std::string(R"({"delay_ms": 5})") + '\0' + "garbage";
    const char* readers[] = {"/api/set_delay",   "/api/twitch_server",     "/api/stream_key", "/api/forward_target",
                             "/api/stream_keys", "/api/overlay_settings", "/api/onboarding"};
    for (const char* route : readers) {
        for (const auto& body : {deep, deep_in_object, nul_then_garbage}) {
            SCOPED_TRACE(std::string(route) + " body of " + std::to_string(body.size()) + " bytes");
            auto r = post(port, route, body);
            EXPECT_EQ(r.status, 400);
            auto reply = ordered_json::parse(r.body);
            EXPECT_EQ(reply["success"], false);
            EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Invalid JSON: ")) << r.body;
        }
        // Fatal, so the test ends at the first route that brings the service down instead of
        // failing on all the later ones too.
        ASSERT_TRUE(alive()) << route;
    }
    // The routes that read no body ignore it, as they ignore any body.
    for (const char* route : {"/api/skip_to_live", "/api/stop", "/api/start"}) {
        EXPECT_EQ(post(port, route, deep).status, 200) << route;
        ASSERT_TRUE(alive()) << route;
    }
    // Nesting up to the limit is still JSON like any other: the handler decides.
    EXPECT_EQ(post(port, "/api/stream_keys", R"({"stream_keys": {"0": )" + nested(30, "1") + "}}").status, 200);
    // The delay would be 5 if set_delay had read its body only as far as the NUL.
    EXPECT_EQ(ordered_json::parse(get(port, "/api/status").body)["target_delay_ms"], 0);  // nothing applied
}

// 1e400 and a 1 followed by 400 zeros are the same number written two ways, beyond the largest
// double of about 1.8e308. The same characters inside quotes must pass, so a check for large
// numbers has to step over strings.
TEST_F(HostileInput, UnreadableNumbersAndTextAndRepeatedGuardHeadersAnswer400) {
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* label;
        test::Request request;
        // A null pointer marks a request that must succeed with 200.
        const char* error;  // the JSON error text, or "" for the plain 400 page
    } cases[] = {
        {"a delay too large for a double", {"POST", "/api/set_delay", R"({"delay_ms": 1e400})", {}, {}},
         "Invalid JSON: a number is too large"},
        {"an integer of 400 digits", {"POST", "/api/set_delay", R"({"delay_ms": 1)" + std::string(400, '0') + "}", {}, {}},
         "Invalid JSON: a number is too large"},
        {"a large number inside a text is text", {"POST", "/api/twitch_server", R"({"server": "1e400"})", {}, {}}, nullptr},
        {"invalid UTF-8 in a text", {"POST", "/api/twitch_server", "{\"server\": \"\xff\xfe\"}", {}, {}},
         "Invalid JSON: the body is not valid UTF-8"},
        {"invalid UTF-8 outside texts", {"POST", "/api/overlay_settings", "{\"size\": 1}\xc3", {}, {}},
         "Invalid JSON: the body is not valid UTF-8"},
        {"two Host headers", {"POST", "/api/set_delay", R"({"delay_ms": 5})", {{"Host", "evil.example"}}, host}, ""},
        {"two Origin headers", {"POST", "/api/set_delay", R"({"delay_ms": 5})", {{"Origin", own}, {"Origin", "http://evil.example"}}, {}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = test::http(port, c.request);
        // Null is tested before the first character is read below, which keeps "must succeed"
        // apart from "fails with the plain page".
        if (!c.error) {
            EXPECT_EQ(r.status, 200) << r.body;
            continue;
        }
        EXPECT_EQ(r.status, 400) << r.body;
        // An empty text means the reply is not JSON, so parsing it would throw; the status is all
        // that is checked then.
        if (*c.error) {
            EXPECT_EQ(ordered_json::parse(r.body)["error"], c.error);
        }
    }
    // The two repeated-header cases carry a valid delay of 5, which would show here if a handler
    // had run before the headers were checked.
    EXPECT_EQ(ordered_json::parse(get(port, "/api/status").body)["target_delay_ms"], 0) << "nothing applied";
}

TEST_F(HostileInput, OverlayValuesAreScalarsAndTheSettingsFileStaysReadable) {
    // This save creates the settings file and gives the refusals below a known state to be
    // compared with.
    ASSERT_EQ(post(port, "/api/overlay_settings", R"({"size": "large", "bg_opacity": null})").status, 200);
    const std::string before = test::read_file(settings_file());
    ASSERT_FALSE(before.empty());

    // The 20-level value makes 21 levels with its object, fewer than the 32 that /api/stream_keys
    // accepts above, so it is refused for being a list and not for its depth. The third body pairs
    // a valid size with a bad position, to show whether a body is taken in part.
    const std::string cases[] = {
        R"({"size": )" + nested(3000, "\"x\"") + "}",  // the 6 KB body that once wrote an 18 MB file
        R"({"size": )" + nested(20, "\"x\"") + "}",
        R"({"size": "small", "position": {"x": 1}})",
        R"({"label_live": ["EN", "DIRECT"]})",
    };
    for (const auto& body : cases) {
        // The trace is cut to 60 characters, as the first body is about 6 KB long.
        SCOPED_TRACE(body.substr(0, 60));
        auto r = post(port, "/api/overlay_settings", body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(test::read_file(settings_file()), before);
    }
    auto refused = ordered_json::parse(post(port, "/api/overlay_settings", cases[2]).body);
    EXPECT_EQ(refused["error"], "position must be a text, a number, a flag or null");
    // Nothing of a refused body was taken, not even its valid part.
    EXPECT_EQ(ordered_json::parse(get(port, "/api/overlay_settings").body)["size"], "large");

    // From here the values come from the file and no longer from the memory of the service that
    // refused the bodies.
    restart();
    auto overlay = ordered_json::parse(get(port, "/api/overlay_settings").body);
    EXPECT_EQ(overlay["size"], "large");
    EXPECT_TRUE(overlay["bg_opacity"].is_null());
}

// Works on SettingsFile directly, with no service, to check that update() applies the reader's own
// bounds before it replaces the file.
TEST(SettingsFileBounds, AWriteTheReaderWouldRefuseLeavesTheFileAsItWas) {
    test::TempDir dir;
    settings::SettingsFile file(dir.path());
    file.update([](ordered_json& o) { o["twitch_server"] = "keep.example"; });
    const std::string before = test::read_file(file.path());

    // One edit breaks the size bound and the other the depth bound. The text alone has
    // MAX_FILE_SIZE characters, so its quotes and the other key are enough to push the file over.
    const std::function<void(ordered_json&)> too_much[] = {
        [](ordered_json& o) { o["overlay"] = std::string(settings::SettingsFile::MAX_FILE_SIZE, 'x'); },
        [](ordered_json& o) {
            ordered_json deep = 1;
            // Each pass wraps the value in one more list: 40 lists, and the settings object around
            // them makes 41 levels.
            for (int i = 0; i < 40; ++i) deep = ordered_json::array({deep});
            o["overlay"] = deep;
        },
    };
    for (const auto& edit : too_much) {
        EXPECT_THROW(file.update(edit), settings::SettingsWriteError);
        EXPECT_EQ(test::read_file(file.path()), before);
        // Reading again through the same object shows that the failed update left it usable.
        auto read = file.read();
        EXPECT_FALSE(read.error.has_value());
        EXPECT_EQ(read.object["twitch_server"], "keep.example");
    }
    // A file nested past the limit (written by something else) is unreadable, not a crash.
    std::ofstream(file.path(), std::ios::trunc) << R"({"x": )" + nested(100000) + "}";
    // read() reports the fault in its result; an exception or an exhausted stack would end the
    // test here.
    EXPECT_TRUE(file.read().error.has_value());
}

TEST_F(HostileInput, TemporaryFilesOfAnInterruptedWriteAreRemovedAtTheNextStart) {
    // Stores a real setting, so the last check can tell that the clean-up spared the settings file
    // itself.
    ASSERT_EQ(post(port, "/api/onboarding", "{}").status, 200);
    // The service is stopped before the files are planted, so they look like the remains of an
    // earlier run.
    svc.reset();
    // Both names end in six characters after the last dot, the form mkstemp gives, and the content
    // is JSON cut off in the middle of a key.
    const std::string orphans[] = {".tarrowvane_config.json.Ab3xYz", ".tarrowvane_config.json.000000"};
    for (const auto& name : orphans) std::ofstream(settings() + "/" + name) << R"({"twitter_pro)";
    // This suffix has seven characters, one more than a temporary name, so the file has to be left
    // alone.
    const std::string unrelated = settings() + "/.tarrowvane_config.json.notours";
    std::ofstream(unrelated) << "x";

    start();
    // Checked as soon as start() returns, so the removal must be finished by the time the service
    // reports ready.
    for (const auto& name : orphans) EXPECT_FALSE(fs::exists(settings() + "/" + name)) << name;
    EXPECT_TRUE(fs::exists(unrelated));
    EXPECT_EQ(get(port, "/api/onboarding").body, R"({"twitter_prompt_seen": true})");
}

TEST_F(HostileInput, MalformedRequestsAreAnsweredBeforeTheClose) {
    // A correct Host header goes into every case, so that a refusal comes from the fault named in
    // the case and not from the check of the host.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    struct Case {
        const char* what;
        std::string raw;
        int status;
    } cases[] = {
        {"Content-Length not a number", "POST /api/set_delay HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n", 400},
        {"two different Content-Lengths",
         "POST /api/set_delay HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
        {"a bad request line", "GET\x01 / HTTP/1.1\r\n" + host + "\r\n", 400},
        {"a header over the cap", "GET /api/status HTTP/1.1\r\n" + host + "X-Big: " + std::string(20000, 'a') + "\r\n\r\n",
         431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // None of these requests asks for the connection to be closed, so the service has to close
        // it of its own accord after replying. A close without a reply leaves no status to match.
        auto r = test::parse_reply(test::http_raw(port, c.raw));  // reads until the server closes
        EXPECT_EQ(r.status, c.status);
    }
    EXPECT_TRUE(alive());
}

TEST_F(HostileInput, AForeignPageCannotSetOffAnUpdateCheck) {
    // Where the manifest would be fetched from: a listener that must see no connection.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which makes bind pick a free one; getsockname then writes the chosen port
    // back into addr for the URL below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/manifest.json";
    // The service is already running beside the test's thread, so its field is changed through
    // on_loop and not directly.
    svc->on_loop([&] {
        svc->service()._manifest_url = url;
        return 0;
    });

    // Another origin, and another site's image or link, which carries no Origin.
    const std::pair<const char*, const char*> foreign[] = {
        {"Origin", "https://evil.example"}, {"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Site", "same-site"}};
    // Each header is sent on its own, so either one must be enough to refuse the request. A
    // same-site page counts as foreign too, since it can belong to another origin.
    for (const auto& header : foreign) {
        auto r = test::http(port, test::Request{"GET", "/api/check_update", {}, {header}, {}});
        EXPECT_EQ(r.status, 403) << header.first << ": " << header.second;
        // Without this header a browser does not let the foreign page read even the refusal.
        EXPECT_FALSE(r.header("access-control-allow-origin").has_value());
    }
    pollfd p{listener, POLLIN, 0};
    // A listening socket becomes readable once a connection is waiting, even if nobody accepts it
    // or completes a TLS handshake. A result of 0 means that 300 ms passed with no attempt to
    // connect.
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "an outbound fetch was started";
    ::close(listener);
    // A foreign GET of a route that only reads is still answered (it just cannot read the reply).
    EXPECT_EQ(test::http(port, test::Request{"GET", "/api/status", {}, {{"Origin", "https://evil.example"}}, {}}).status,
              200);
}

TEST_F(HostileInput, AnotherSitesPageActsOnNothingAndStillGetsPagesAndReads) {
    // Gives the two page requests below something to serve with 200.
    std::ofstream(dir.path() + "/web/index.html") << "<!doctype html><title>t</title>";
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        const char* fetch_site;
        int status;
    } cases[] = {
        {"POST", "/api/set_delay", R"({"delay_ms": 5000})", "cross-site", 403},
        {"POST", "/api/set_delay", R"({"delay_ms": 5000})", "same-site", 403},
        {"POST", "/api/stop", "", "cross-site", 403},
        {"POST", "/api/twitch_server", R"({"server": "evil.example"})", "Cross-Site", 403},
        {"POST", "/api/overlay_settings", R"({"size": "large"})", "cross-site", 403},
        {"GET", "/api/status", "", "cross-site", 200},
        {"GET", "/api/twitch_server", "", "cross-site", 200},
        {"GET", "/", "", "cross-site", 200},
        {"GET", "/index.html", "", "cross-site", 200},
        {"POST", "/api/skip_to_live", "", "same-origin", 200},
        {"POST", "/api/skip_to_live", "", "none", 200},
    };
    // The mixed-case Cross-Site row requires the value to be compared without regard to case. The
    // GET rows show that reads and pages stay open to other sites, and the last two rows that
    // same-origin and none may act.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " from " + c.fetch_site);
        const auto r = test::http(port, test::Request{c.method, c.target, c.body, {{"Sec-Fetch-Site", c.fetch_site}}, {}});
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 403) {
            EXPECT_EQ(r.body, R"({"success": false, "error": "Origin not allowed"})");
        }
    }
    const auto s = ordered_json::parse(get(port, "/api/status").body);
    // A refusal could be sent after the work was done, so the state is checked as well: the delay
    // is not 5000, the service was not stopped and the size is not large.
    EXPECT_EQ(s["target_delay_ms"], 0);
    EXPECT_EQ(s["is_running"], true);
    EXPECT_EQ(ordered_json::parse(get(port, "/api/overlay_settings").body)["size"], "medium");
    // The service's own page is served as before.
    EXPECT_EQ(test::http(port, test::Request{"POST", "/api/set_delay", R"({"delay_ms": 5000})",
                                             {{"Sec-Fetch-Site", "same-origin"}}, {}}).status,
              200);
    // The same body was refused above with another Sec-Fetch-Site value, so that header alone made
    // the difference.
    EXPECT_EQ(ordered_json::parse(get(port, "/api/status").body)["target_delay_ms"], 5000);
}

// `count` keep-alive clients, each sending one request after another on its connection (POSTs
// to a read route: answered 405, served all the same) and opening a new connection whenever
// the service closes one.
class KeepAliveCrowd {
public:
    // The thread starts in the constructor's body, when every member it reads has been
    // initialised.
    KeepAliveCrowd(int port, size_t count) : port_(port), count_(count) { thread_ = std::thread([this] { run(); }); }
    // run() looks at stop_ once per pass and waits at most 50 ms in poll, so the join is short.
    // Destroying a thread that was not joined would end the whole program.
    ~KeepAliveCrowd() {
        stop_ = true;
        thread_.join();
    }
    // The counters are read by the test while the crowd's thread raises them, hence the atomics.
    uint64_t closed() const { return closed_; }
    uint64_t answered() const { return answered_; }

private:
    struct Client {
        int fd = -1;
        std::string in;
    };

    // One thread drives every client through poll. Sockets and buffers are local to it, so the
    // flag and the two counters are all it shares with the test while it runs.
    void run() {
        const std::string request =
            "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nContent-Length: 0\r\n\r\n";
        std::vector<Client> clients(count_);
        std::vector<pollfd> polled(count_);
        char buf[4096];
        while (!stop_) {
            for (size_t i = 0; i < count_; ++i) {
                Client& c = clients[i];
                // A client without a socket is new, was closed by the service or failed to
                // connect. A failed attempt leaves fd negative and is tried again on the next
                // pass.
                if (c.fd < 0) {
                    c.fd = test::loopback_connect(port_);
                    c.in.clear();
                    if (c.fd >= 0) {
                        ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
                        test::send_all(c.fd, request);
                    }
                }
                // poll skips an entry with a negative descriptor and sets its revents to 0, so
                // unconnected clients can keep their place and the two vectors stay in step.
                polled[i] = pollfd{c.fd, POLLIN, 0};
            }
            // A timeout or an interrupted call leads back to the test of stop_.
            if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
            for (size_t i = 0; i < count_; ++i) {
                Client& c = clients[i];
                if (c.fd < 0 || polled[i].revents == 0) continue;
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
                // 0 is an orderly close and a negative result here a reset; both count as a
                // connection the service closed.
                if (n <= 0) {
                    ::close(c.fd);
                    c.fd = -1;
                    ++closed_;
                    continue;
                }
                c.in.append(buf, static_cast<size_t>(n));
                const size_t head = c.in.find("\r\n\r\n");
                const size_t length = c.in.find("Content-Length: ");
                if (head == std::string::npos || length == std::string::npos) continue;
                // A reply may arrive in pieces. With the blank line at 100 and a Content-Length of
                // 25 it is complete at 100 + 4 + 25 = 129 bytes. The 16 skips the header name, its
                // colon and the space, and stoul stops at the line end.
                if (c.in.size() < head + 4 + std::stoul(c.in.substr(length + 16))) continue;
                ++answered_;
                // A client has just one request under way at a time, so the buffer holds nothing
                // of a later reply and can be emptied whole.
                c.in.clear();
                // Sending again at once keeps this connection busy, so it is never idle for long.
                test::send_all(c.fd, request);
            }
        }
        for (auto& c : clients)
            if (c.fd >= 0) ::close(c.fd);
    }

    int port_;
    size_t count_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> closed_{0};
    std::atomic<uint64_t> answered_{0};
    std::thread thread_;
};

TEST_F(HostileInput, FreshConnectionsAreAnsweredWhileKeepAliveClientsHoldTheCap) {
    KeepAliveCrowd crowd(port, 400);
    // The cap is reached and closing connections.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // 400 closes match the number of clients, so the service has been replacing connections for a
    // while. The deadline keeps the test from hanging if it never closes any.
    while (crowd.closed() < 400 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(crowd.closed(), 400u) << crowd.answered() << " answered";
    // Compared again at the end, to prove that connections were still being closed while the
    // newcomers were served.
    const uint64_t closed_before = crowd.closed();
    // Clients that take a moment between opening the connection and sending the request, as a
    // browser that opens one ahead of its request does: meanwhile every crowd connection has
    // been served again, so the newcomer is the one idle the longest.
    const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    int answered = 0;
    for (int i = 0; i < 40; ++i) {
        const int fd = test::loopback_connect(port);
        ASSERT_GE(fd, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        test::send_all(fd, request);
        // The request asks for Connection: close, which ends the read. A newcomer dropped before
        // its reply yields no 200 and is missing from the count.
        answered += test::parse_reply(test::recv_until_close(fd)).status == 200 ? 1 : 0;
        ::close(fd);
    }
    EXPECT_EQ(answered, 40);
    EXPECT_GT(crowd.closed(), closed_before) << "the cap stopped closing connections";
}

// Opens `count` connections to 127.0.0.1:port in a child process and holds them until the pipe
// closes. Only system calls after the fork: the parent has threads.
pid_t hold_connections(int port, int count, int& ready_fd, int& release_fd) {
    // ready carries the child's one-byte result to the parent; release carries nothing and serves
    // by being closed.
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // The child inherits the soft limit of 1024 that the test has set, too low for 1100
        // sockets, so it raises its own to the hard limit. The parent's limit is not affected.
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int opened = 0;
        for (int i = 0; i < count; ++i) {
            // The descriptors are not stored or closed: they have to stay open until the child
            // exits.
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++opened;
        }
        char byte = opened == count ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        // The read blocks until the parent closes its end. It works because the child closed its
        // own copy of release[1] above; with that copy open the end of the pipe would never come.
        char ignored;
        (void)!::read(release[0], &ignored, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // The caller now owns both descriptors and must close release_fd to let the child go. If the
    // fork failed, pid is -1 and is returned as such.
    ready_fd = ready[0];
    release_fd = release[1];
    return pid;
}

TEST(HttpConnectionCap, ElevenHundredIdleConnectionsAtA1024DescriptorLimitDoNotStarveTheApi) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 2048) GTEST_SKIP() << "the hard descriptor limit is too low for the idle connections";
    rlimit low = saved;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again and the child needs it.
    low.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // A failed ASSERT returns from the test at once, so the limit is put back by a destructor. It
    // is declared before the service and therefore runs after the service is gone.
    struct Restore {
        rlimit lim;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
    } restore{saved};

    test::TempDir dir;
    fs::create_directories(dir.path() + "/web");
    test::RunningService svc(dir.path() + "/settings", dir.path() + "/web");
    ASSERT_TRUE(svc.ready());
    const int port = svc.web_port();

    int ready_fd = -1, release_fd = -1;
    const pid_t holder = hold_connections(port, 1100, ready_fd, release_fd);
    ASSERT_GT(holder, 0);
    char opened = 0;
    // Blocks until the child has tried all its connections, so the requests below meet the full
    // load.
    ASSERT_EQ(::read(ready_fd, &opened, 1), 1);
    EXPECT_EQ(opened, 1) << "the holder could not open every connection";

    // Each new connection closes the silent one opened first: the API is served throughout.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get(port, "/api/status").status, 200) << i;
    ::close(release_fd);
    ::close(ready_fd);
    // With the pipe closed the child exits and its connections end together; waitpid collects it,
    // and the last request shows that the service got through that too.
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_EQ(get(port, "/api/status").status, 200);
}

// Two settings changes at once with the file near its bound: the one that does not fit is
// refused and undone without undoing the other; memory, file and status agree, and later saves
// still succeed.
TEST_F(HostileInput, OverlappingSettingsWritesNearTheFileBoundKeepMemoryFileAndStatusInStep) {
    ASSERT_EQ(post(port, "/api/overlay_settings", R"({"label_live": "STORED"})").status, 200);
    // Another writer's key fills the file to 64 KiB under its bound.
    std::string text = test::read_file(settings_file());
    // The insertion below relies on this layout: offset 2 is just behind the brace and the line
    // break. The comma it adds is valid because the save above left at least one key to follow.
    ASSERT_TRUE(text.starts_with("{\n"));
    text.insert(2, "  \"padding\": \"\",\n");
    // 12 is the length of the searched text, so the filling goes between the quotes. The size is
    // taken after the first insertion, which makes the file exactly MAX_WRITE_SIZE less 65,536
    // bytes.
    text.insert(text.find("\"padding\": \"") + 12,
                std::string(settings::SettingsFile::MAX_WRITE_SIZE - 64 * 1024 - text.size(), 'x'));
    std::ofstream(settings_file(), std::ios::trunc | std::ios::binary) << text;

    // Nine overlay texts of 2,048 control characters: each is written as six bytes, 108 KiB in all.
    std::string wide = "\"";
    // The doubled backslash puts the six characters of the escape into the body. One text is 2,048
    // times 6, or 12,288 bytes, and nine make 110,592, more than the 65,536 left.
    for (int i = 0; i < 2048; ++i) wide += "\\u0001";
    wide += "\"";
    std::string too_much = "{";
    for (const char* key : {"position", "size", "visibility", "label_live", "label_building", "label_delayed",
                            "accent_live", "accent_building", "accent_delayed"})
        too_much += std::string(too_much.size() > 1 ? ", " : "") + "\"" + key + "\": " + wide;
    too_much += "}";

    // The desktop shell holds the file for a while: both requests are in before either is written.
    std::promise<void> release, held;
    // A second SettingsFile on the same directory stays inside its update until release is set.
    // held tells the test that the edit has begun, so neither request can reach the file first.
    std::thread shell([&] {
        settings::SettingsFile(settings()).update([&](ordered_json& obj) {
            obj["startup_enabled"] = true;
            held.set_value();
            release.get_future().wait();
        });
    });
    held.get_future().wait();
    auto a = std::async(std::launch::async, [&] { return post(port, "/api/overlay_settings", too_much); });
    // Memory shows the new label while the file is still held, which proves that the first change
    // is waiting to be written. The second is sent only after that, so the order of the two is
    // fixed.
    ASSERT_TRUE(test::wait_until(
        [&] { return ordered_json::parse(get(port, "/api/overlay_settings").body)["label_live"] != "STORED"; }, 10.0));
    auto b = std::async(std::launch::async, [&] { return post(port, "/api/overlay_settings", R"({"show_dot": false})"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // b reaches the service meanwhile
    release.set_value();
    shell.join();

    // The large change does not fit and fails. The small one was made on top of it in memory, yet
    // must be saved without the refused texts.
    EXPECT_EQ(a.get().status, 500);
    EXPECT_EQ(b.get().status, 200);
    const ordered_json memory = ordered_json::parse(get(port, "/api/overlay_settings").body);
    const ordered_json file = ordered_json::parse(test::read_file(settings_file()));
    const ordered_json status = ordered_json::parse(get(port, "/api/status").body);
    // (Compared as truth values: a failure would print 100 KB of refused text.)
    EXPECT_TRUE(memory["label_live"] == "STORED") << "the refused texts stayed in memory";
    EXPECT_EQ(memory["show_dot"], false);
    EXPECT_TRUE(file["overlay"] == memory) << "the file and memory differ";
    EXPECT_TRUE(status["overlay"] == memory) << "the status and memory differ";
    // The shell's own edit must survive the service's later save, which therefore cannot write
    // back an older copy of the file.
    EXPECT_EQ(file["startup_enabled"], true);
    EXPECT_FALSE(status.contains("settings_error")) << status.dump();

    // Every route still saves.
    EXPECT_EQ(post(port, "/api/onboarding", "{}").status, 200);
    EXPECT_EQ(post(port, "/api/twitch_server", R"({"server": "fra.example"})").status, 200);
    EXPECT_EQ(post(port, "/api/overlay_settings", R"({"size": "large"})").status, 200);
    // The padding is still in the file, so these saves worked close to the bound; after the
    // restart their values can come from the file alone.
    restart();
    EXPECT_EQ(ordered_json::parse(get(port, "/api/overlay_settings").body)["size"], "large");
    EXPECT_EQ(get(port, "/api/twitch_server").body, R"({"server": "fra.example"})");
}

}  // namespace
}  // namespace tv
