#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"
#include "update/tls_server.h"
#include "update/updater.h"

namespace tv::update {
namespace {

using tv::test::tls_server;

const std::string kDigest = std::string(32, 'a') + std::string(32, 'B');

std::string manifest(const std::string& version, const std::string& extra = "") {
    return "{\"version\": \"" + version + "\", \"installer_url\": \"https://127.0.0.1/setup.run\", \"sha256\": \"" +
           kDigest + "\"" + extra + "}";
}

struct ManifestFixture : ::testing::Test {
    void SetUp() override {
        tls_server();
        tv::log::set_level(spdlog::level::debug);
    }
    void TearDown() override { tv::log::set_level(spdlog::level::info); }
    RequestOptions trusted() const { return RequestOptions{tls_server().ca_file(), TIMEOUT}; }
    std::optional<UpdateInfo> check(const std::string& path, int timeout = TIMEOUT) const {
        return check_for_update(tls_server().url(path), APP_VERSION, timeout, trusted());
    }
};

TEST_F(ManifestFixture, NewerVersionsOnlyAreOffered) {
    struct Case {
        const char* version;
        bool offered;
    };
    const Case cases[] = {{"3.5.1", true}, {"3.10.0", true}, {"3.5", false}, {"3.5.0", false}, {"3.4.9", false}};
    for (const auto& c : cases) {
        const std::string name = std::string("m-") + c.version + ".json";
        tls_server().put(name, manifest(c.version, ", \"release_notes\": \"Fixes\", \"other\": [1]"));
        tv::log::Capture cap;
        auto info = check("/files/" + name);
        EXPECT_EQ(info.has_value(), c.offered) << c.version;
        EXPECT_TRUE(cap.matching("updater").empty()) << c.version;  // nothing logged either way
        if (info) {
            EXPECT_EQ(info->version, c.version);
            EXPECT_EQ(info->installer_url, "https://127.0.0.1/setup.run");
            EXPECT_EQ(info->sha256, std::string(32, 'a') + std::string(32, 'b'));  // lower-cased
            EXPECT_EQ(info->release_notes, "Fixes");
        }
    }
}

TEST_F(ManifestFixture, BomAgentRedirectAndNotesForms) {
    tls_server().put("bom.json", "\xEF\xBB\xBF" + manifest("3.6.0"));
    tls_server().put("nullnotes.json", manifest("3.6.0", ", \"release_notes\": null"));
    auto bom = check("/files/bom.json");
    ASSERT_TRUE(bom);
    EXPECT_EQ(bom->version, "3.6.0");
    EXPECT_EQ(bom->release_notes, "");  // absent
    auto nulls = check("/ua/nullnotes.json");  // served only to our User-Agent
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->release_notes, "");
    EXPECT_TRUE(check("/redirect/files/bom.json"));
}

TEST_F(ManifestFixture, EachFailureIsNoUpdateWithItsDebugLine) {
    tls_server().put("vprefix.json", manifest("v3.6.0"));
    tls_server().put("missing.json", "{\"version\": \"3.6.0\", \"other\": 1}");
    tls_server().put("empty.json", "");
    tls_server().put("broken.json",
                     R"({"version": "3.6.0", "installer_url": "https://example.invalid/setup.exe?token=manifestsecret" x})");
    tls_server().put("list.json", "[1, 2]");
    tls_server().put("shortsha.json", "{\"version\": \"3.6.0\", \"installer_url\": \"x\", \"sha256\": \"abc\"}");
    tls_server().put("numsha.json", "{\"version\": \"3.6.0\", \"installer_url\": \"x\", \"sha256\": 5}");
    tls_server().put("badutf8.json", "{\"version\": \"3.6.0\xFF\", \"installer_url\": \"x\", \"sha256\": \"" +
                                         kDigest + "\"}");
    const auto& s = tls_server();
    struct Case {
        std::string path;
        std::string line;
    };
    const Case cases[] = {
        {"/files/vprefix.json", "DEBUG - Version parse error: current=3.5.0 remote=v3.6.0"},
        {"/files/missing.json", "DEBUG - Manifest parse error: Missing required field 'installer_url' in manifest"},
        {"/files/list.json", "DEBUG - Manifest parse error: Missing required field 'version' in manifest"},
        {"/files/empty.json", "DEBUG - Manifest parse error: invalid JSON at line 1, column 1: no value at all"},
        // Placed and named, not quoted.
        {"/files/broken.json",
         "DEBUG - Manifest parse error: invalid JSON at line 1, column 96: expected ',' or '}' after a value"},
        {"/files/shortsha.json", "DEBUG - Manifest parse error: Invalid 'sha256' in manifest"},
        {"/files/numsha.json", "DEBUG - Unexpected error fetching manifest"},
        {"/files/badutf8.json", "DEBUG - Unexpected error fetching manifest"},
        {"/big", "DEBUG - Unexpected error fetching manifest"},
        {"/status/404", "DEBUG - Update manifest URL unreachable: " + s.url("/status/404")},
        {"/status/500", "DEBUG - Update manifest URL unreachable: " + s.url("/status/500")},
        {"/redirect-http/files/bom.json",
         "DEBUG - Update manifest URL unreachable: " + s.url("/redirect-http/files/bom.json")},
    };
    for (const auto& c : cases) {
        tv::log::Capture cap;
        EXPECT_FALSE(check(c.path)) << c.path;
        auto lines = cap.matching(" - updater - ");
        ASSERT_EQ(lines.size(), 1u) << c.path;
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("manifestsecret"), std::string::npos) << lines[0];
    }
}

TEST_F(ManifestFixture, CertificateIsVerifiedWithoutTheTestAuthority) {
    tls_server().put("ok.json", manifest("3.6.0"));
    tv::log::Capture cap;
    EXPECT_FALSE(check_for_update(tls_server().url("/files/ok.json"), APP_VERSION));
    EXPECT_TRUE(cap.contains("Update manifest URL unreachable"));
}

TEST_F(ManifestFixture, VersionThatIsNotTextReachesTheCaller) {
    tls_server().put("nullversion.json",
                     "{\"version\": null, \"installer_url\": \"x\", \"sha256\": \"" + kDigest + "\"}");
    EXPECT_THROW(check("/files/nullversion.json"), UpdateError);
}

TEST_F(ManifestFixture, SilentServersEndAfterTheTimeOut) {
    // One that answers the handshake and the request with silence, one that never accepts.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string never_accepts = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/m.json";

    struct Case {
        std::string url;
        const char* line;
    };
    const Case cases[] = {{tls_server().url("/hang"), "Unexpected error fetching manifest"},
                          {never_accepts, "Update manifest URL unreachable"}};
    for (const auto& c : cases) {
        tv::log::Capture cap;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(check_for_update(c.url, APP_VERSION, 1, trusted()));
        auto elapsed = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(elapsed, std::chrono::milliseconds(900)) << c.url;
        EXPECT_LT(elapsed, std::chrono::seconds(6)) << c.url;
        EXPECT_TRUE(cap.contains(c.line)) << c.url;
    }
    ::close(fd);
}

}  // namespace
}  // namespace tv::update
