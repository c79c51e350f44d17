// GET /api/check_update against a real manifest server: a newer version becomes the pending
// update, and a manifest server that never answers holds up nothing but this request.
#include <chrono>
#include <filesystem>
#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/http_client.h"
#include "support/running_service.h"
#include "update/tls_server.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using test::get;

// Sends GET /api/check_update to a running service over real sockets and reads the outcome back
// through /api/status. Each test first points the service at a manifest address: a JSON body on
// the TLS test server, or a listener that stays silent. It then compares the route's reply with
// the pending update in the status, since the two may differ. The test thread changes the
// service's fields through on_loop instead of touching them directly.
const std::string DIGEST(64, 'a');

// A loopback listener that accepts connections and never says a word.
struct SilentListener {
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
    // back. If a step fails, port stays 0, which the tests check first. accept is not called: the
    // kernel completes the handshake from the backlog, so a client connects and then waits for TLS
    // bytes.
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

class UpdateRoute : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() + "/web");
        svc = std::make_unique<test::RunningService>(dir.path() + "/settings", dir.path() + "/web");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // service that did not start.
        ASSERT_TRUE(svc->ready());
        port = svc->web_port();
    }

    // The lambda captures both strings by reference, so on_loop must have run it before this
    // returns.
    void use_manifest(const std::string& url, const std::string& ca_file) {
        svc->on_loop([&] {
            svc->service()._manifest_url = url;
            svc->service()._manifest_ca_file = ca_file;
            return 0;
        });
    }
    // The counter gives every body its own file name, manifest1.json and then manifest2.json, so a
    // new manifest does not replace one that an earlier URL names.
    void serve_manifest(const std::string& body) {
        static int n = 0;
        const std::string name = "manifest" + std::to_string(++n) + ".json";
        test::tls_server().put(name, body);
        use_manifest(test::tls_server().url("/files/" + name), test::tls_server().ca_file());
    }
    void set_pending(PendingUpdate update) {
        svc->on_loop([&] {
            svc->service().announce(std::make_shared<const PendingUpdate>(update));
            return 0;
        });
    }
    // dump() writes compact JSON, which is why the expected texts here have no blanks after colons
    // and commas while the route's replies do.
    std::string status_update() { return ordered_json::parse(get(port, "/api/status").body)["update_available"].dump(); }

    // Declared before svc, so the service is destroyed before its folder object.
    test::TempDir dir;
    std::unique_ptr<test::RunningService> svc;
    int port = 0;
};

TEST_F(UpdateRoute, ANewerVersionBecomesThePendingUpdate) {
    set_pending(PendingUpdate{"3.9.0", "", true});  // a failed attempt announced at start
    serve_manifest(R"({"version": "4.0.1", "installer_url": "https://127.0.0.1/setup", "sha256": ")" + DIGEST + R"("})");
    auto reply = get(port, "/api/check_update");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"update_available": true, "version": "4.0.1", "release_notes": ""})");
    EXPECT_EQ(status_update(), R"({"version":"4.0.1","release_notes":""})");

    serve_manifest(R"({"version": "4.1.0", "installer_url": "https://127.0.0.1/setup", "sha256": ")" + DIGEST +
                   R"(", "release_notes": "Faster \u00e9"})");
    EXPECT_EQ(get(port, "/api/check_update").body,
              R"({"update_available": true, "version": "4.1.0", "release_notes": "Faster \u00e9"})");
    EXPECT_EQ(status_update(), R"({"version":"4.1.0","release_notes":"Faster é"})");
}

TEST_F(UpdateRoute, NoNewerVersionLeavesThePendingUpdateAlone) {
    set_pending(PendingUpdate{"3.6.0", "from the start-up check", false});
    // The reply describes only this check: it says false although 3.6.0 is pending, and the status
    // keeps showing 3.6.0.
    for (const char* version : {"3.5.0", "3.4.9"}) {
        serve_manifest(std::string(R"({"version": ")") + version + R"(", "installer_url": "https://127.0.0.1/s", "sha256": ")" +
                       DIGEST + R"("})");
        EXPECT_EQ(get(port, "/api/check_update").body, R"({"update_available": false})") << version;
    }
    serve_manifest("not json");
    EXPECT_EQ(get(port, "/api/check_update").body, R"({"update_available": false})");
    EXPECT_EQ(status_update(), R"({"version":"3.6.0","release_notes":"from the start-up check"})");

    // A "version" that is not text escapes the check: the server's own 500, nothing recorded.
    serve_manifest(R"({"version": 4, "installer_url": "https://127.0.0.1/s", "sha256": ")" + DIGEST + R"("})");
    auto failed = get(port, "/api/check_update");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "500: Internal Server Error");
    EXPECT_EQ(status_update(), R"({"version":"3.6.0","release_notes":"from the start-up check"})");
}

TEST_F(UpdateRoute, AManifestServerThatNeverAnswersStallsOnlyItsOwnRequest) {
    SilentListener silent;
    ASSERT_GT(silent.port, 0);
    use_manifest("https://127.0.0.1:" + std::to_string(silent.port) + "/manifest.json", "");

    const auto began = std::chrono::steady_clock::now();
    // launch::async forces a thread at once; a deferred call would send nothing until get(). The
    // 60 s client limit outlasts the manifest time-out, so the reply is the service's own.
    auto check = std::async(std::launch::async, [&] { return get(port, "/api/check_update", 60.0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(get(port, "/api/status").status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));  // a stalled one waits out the 10 s
    }
    // Still unfinished here, so the five status replies did arrive while the check was waiting.
    EXPECT_EQ(check.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    auto reply = check.get();
    EXPECT_EQ(reply.body, R"({"update_available": false})");
    // A quick connection failure would give the same body; the elapsed time shows that the check
    // really waited.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

TEST_F(UpdateRoute, StoppingTheServiceEndsACheckThatWaitsOnASilentServer) {
    SilentListener silent;
    ASSERT_GT(silent.port, 0);
    use_manifest("https://127.0.0.1:" + std::to_string(silent.port) + "/manifest.json", "");

    auto check = std::async(std::launch::async, [&] { return get(port, "/api/check_update", 60.0); });
    // Gives the request time to reach the silent server before the shutdown begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The worker is asked to end and joined while the loop still runs: the service ends well
    // before the manifest's 10 s time-out, and nothing is left to reach a finished loop.
    const auto t0 = std::chrono::steady_clock::now();
    svc->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
    EXPECT_EQ(svc->failure(), "");
    // wait() does not rethrow, so an error in the client when the service goes away does not fail
    // the test.
    check.wait();
    // Destroyed only after the client thread has finished, and while the silent listener is still
    // open.
    svc.reset();
}

}  // namespace
}  // namespace tv
