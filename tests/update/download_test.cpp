#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <sys/stat.h>

#include "update/tls_server.h"
#include "update/updater.h"

namespace tv::update {
namespace {

namespace fs = std::filesystem;
using tv::test::sha256_hex;
using tv::test::tls_server;

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string payload(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
    return s;
}

struct DownloadFixture : ::testing::Test {
    tv::test::TempDir tmp;
    std::string dest = tmp.file("Tarrowvane-Setup-3.6.0.run");
    std::string body = payload(3 * CHUNK_SIZE + 1234);
    void SetUp() override { tls_server().put("setup.run", body); }
    RequestOptions opts(int timeout = TIMEOUT) const { return RequestOptions{tls_server().ca_file(), timeout}; }
    std::string download_error(const std::string& path, const std::string& digest, int timeout = TIMEOUT,
                               const ProgressCallback& progress = {}) {
        try {
            download_installer(tls_server().url(path), dest, digest, progress, opts(timeout));
        } catch (const HashMismatchError& e) {
            return std::string("mismatch: ") + e.what();
        } catch (const DownloadError& e) {
            return e.what();
        }
        return "no error";
    }
    void put_stale_dest() const {
        FILE* f = std::fopen(dest.c_str(), "wb");
        std::fputs("old attempt", f);
        std::fclose(f);
    }
};

TEST_F(DownloadFixture, VerifiedInstallerIsMovedIntoPlaceExecutable) {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    put_stale_dest();
    EXPECT_TRUE(download_installer(tls_server().url("/files/setup.run"), dest, sha256_hex(body),
                                   [&](uint64_t r, uint64_t t) { calls.emplace_back(r, t); }, opts()));
    EXPECT_EQ(tv::test::read_file(dest), body);
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"Tarrowvane-Setup-3.6.0.run"});
    ASSERT_FALSE(calls.empty());
    uint64_t last = 0;
    for (auto [r, t] : calls) {
        EXPECT_GT(r, last);
        EXPECT_LE(r - last, CHUNK_SIZE);
        EXPECT_EQ(t, body.size());
        last = r;
    }
    EXPECT_EQ(last, body.size());
}

TEST_F(DownloadFixture, ChunkedReplyAnnouncesNoTotalAndUpperCaseDigestMatches) {
    std::string upper = sha256_hex(body);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<uint64_t> totals;
    EXPECT_TRUE(download_installer(tls_server().url("/chunked/setup.run"), dest, upper,
                                   [&](uint64_t, uint64_t t) { totals.push_back(t); }, opts()));
    EXPECT_EQ(tv::test::read_file(dest), body);
    ASSERT_FALSE(totals.empty());
    for (auto t : totals) EXPECT_EQ(t, 0u);
}

TEST_F(DownloadFixture, EmptyBodyGivesNoProgressAndTheDigestDecides) {
    tls_server().put("empty.run", "");
    int calls = 0;
    EXPECT_TRUE(download_installer(tls_server().url("/files/empty.run"), dest, sha256_hex(""),
                                   [&](uint64_t, uint64_t) { ++calls; }, opts()));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(tv::test::read_file(dest), "");
}

TEST_F(DownloadFixture, EveryFailureDeletesTheFileWithItsText) {
    const std::string good = sha256_hex(body);
    struct Case {
        std::string path;
        std::string digest;
        int timeout;
        std::string starts_with;
    };
    const Case cases[] = {
        {"/files/setup.run", good + " ", TIMEOUT, "mismatch: SHA-256 verification failed \xE2\x80\x94 file deleted"},
        {"/short/setup.run", good, TIMEOUT, "mismatch: SHA-256 verification failed"},
        {"/status/404", good, TIMEOUT, "Download failed: HTTP status 404"},
        {"/redirect-http/files/setup.run", good, TIMEOUT, "Download failed: "},
        {"/stall/setup.run", good, 1, "Download error: "},
        {"/huge-length", good, TIMEOUT, "Download error: installer larger than 2 GiB"},
    };
    for (const auto& c : cases) {
        put_stale_dest();
        auto t0 = std::chrono::steady_clock::now();
        std::string err = download_error(c.path, c.digest, c.timeout);
        EXPECT_EQ(err.rfind(c.starts_with, 0), 0u) << c.path << ": " << err;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8)) << c.path;
        EXPECT_TRUE(names_in(tmp.path()).empty()) << c.path;  // stale file and partial file gone
    }
    // Plain http is refused before any connection.
    put_stale_dest();
    try {
        download_installer("http://127.0.0.1:9/setup.run", dest, good, {}, opts());
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Download failed: ", 0), 0u) << e.what();
        EXPECT_FALSE(e.cause().empty());
    }
    EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST_F(DownloadFixture, FailingProgressCallbackEndsTheDownload) {
    std::string err = download_error("/files/setup.run", sha256_hex(body), TIMEOUT,
                                     [](uint64_t, uint64_t) { throw std::runtime_error("page gone"); });
    EXPECT_EQ(err, "Download error: page gone");
    EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST_F(DownloadFixture, OneDownloadAtATime) {
    tv::test::TempDir other;
    const std::string other_dest = other.file("first.run");
    auto first = std::async(std::launch::async, [&] {
        try {
            download_installer(tls_server().url("/stall/setup.run"), other_dest, sha256_hex(body), {}, opts(2));
        } catch (const DownloadError&) {
        }
    });
    // Wait until the first has its partial file, i.e. is downloading.
    for (int i = 0; i < 200 && names_in(other.path()).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(names_in(other.path()).empty());
    put_stale_dest();
    EXPECT_EQ(download_error("/files/setup.run", sha256_hex(body)),
              "Download error: another download is already in progress");
    EXPECT_EQ(tv::test::read_file(dest), "old attempt");  // the refused call touched nothing
    first.get();
    EXPECT_TRUE(download_installer(tls_server().url("/files/setup.run"), dest, sha256_hex(body), {}, opts()));
}

}  // namespace
}  // namespace tv::update
