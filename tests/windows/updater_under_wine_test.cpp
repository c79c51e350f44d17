// Runs the updater's Windows side (update_windows_tests.exe) under wine against the HTTPS test
// server of the Linux updater tests, on the Linux side.
#include <gtest/gtest.h>

#include <string>

#include "support/program.h"
#include "update/tls_server.h"
#include "wine.h"

namespace tv::test {
namespace {

TEST(WindowsUpdater, WinHttpBCryptAndTheInstallerLaunchUnderWine) {
    if (!wine::configured()) GTEST_SKIP() << "run by scripts/test-windows.sh";
    TlsServer& server = tls_server();
    const std::string payload(1000000, 'a');
    server.put("payload.bin", payload);
    server.put("manifest.json", "{\"version\": \"3.6.0\", \"installer_url\": \"" + server.url("/files/payload.bin") +
                                    "\", \"sha256\": \"" + sha256_hex(payload) + "\", \"release_notes\": \"Notes\"}");
    TempDir dir;
    Program p(wine::options({wine::built("update_windows_tests.exe")}, dir, "updater",
                            {"TV_TEST_HTTPS=" + server.url(""), "TV_TEST_CA=" + wine::windows_path(server.ca_file())}));
    EXPECT_EQ(p.wait(300), 0) << p.out() << p.err();
    std::printf("%s", p.out().c_str());
}

}  // namespace
}  // namespace tv::test
