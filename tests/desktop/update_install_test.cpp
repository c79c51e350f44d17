// The desktop update flow against the real updater and a local HTTPS server: the start-up offer,
// each failure's page message, and a launched installer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>

#include "desktop/constants.h"
#include "desktop/update_wiring.h"
#include "update/update_notice.h"
#include "update/tls_server.h"

namespace tv::desktop {
namespace {

using test::sha256_hex;
using test::tls_server;

// Each test publishes a manifest on the shared server, builds a flow whose hooks record into
// `announced`, `scripts` and `quits`, then drives it by hand. Config and cache both lie below
// `home`, so a test finds no files of another.
struct InstallFixture : ::testing::Test {
    test::TempDir home;
    DesktopConfig config{home.path() + "/config"};
    std::vector<std::string> scripts;
    std::vector<std::shared_ptr<const PendingUpdate>> announced;
    std::atomic<int> quits{0};

    // Set before any flow runs, so that downloads land where installer_path() looks.
    void SetUp() override { ::setenv("XDG_CACHE_HOME", (home.path() + "/cache").c_str(), 1); }

    // The hooks capture `this`, so a flow must not outlive the fixture. Flows made in one test
    // share its config and its recorded results.
    std::shared_ptr<UpdateFlow> flow() {
        UpdateHooks hooks;
        hooks.announce = [this](std::shared_ptr<const PendingUpdate> u) {
            announced.push_back(u);
            return true;
        };
        hooks.show_error = [this](const char* s) { scripts.push_back(s); };
        hooks.quit = [this] { ++quits; };
        auto ops = updater_ops(update::RequestOptions{tls_server().ca_file(), update::TIMEOUT},
                               tls_server().url("/files/" + manifest_name()));
        return std::make_shared<UpdateFlow>(ops, hooks, config);
    }

    // Each test publishes its own manifest under its own name.
    std::string manifest_name() const {
        // Works only while a test runs, as current_test_info() is null otherwise.
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".json";
    }

    // The values go into the JSON unescaped, so they must hold no quotes or backslashes.
    // `installer_path` is a path on the server here, not the local file that the method of that
    // name gives.
    void publish(const std::string& version, const std::string& installer_path, const std::string& sha) {
        tls_server().put(manifest_name(), "{\"version\": \"" + version + "\", \"installer_url\": \"" +
                                              tls_server().url(installer_path) + "\", \"sha256\": \"" + sha +
                                              "\", \"release_notes\": \"Faster\"}");
    }

    std::string installer_path(const std::string& version) const {
        return home.path() + "/cache/Tarrowvane/updates/Tarrowvane-Setup-" + version + ".run";
    }
};

TEST_F(InstallFixture, StartUpCheckAnnouncesTheNewerVersion) {
    // Nothing here calls download_and_install(), so the digest only needs the length of a SHA-256
    // in hex.
    publish("3.6.1", "/files/none.run", std::string(64, 'a'));
    auto f = flow();
    f->check_at_startup();
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0]->version, "3.6.1");
    EXPECT_EQ(announced[0]->release_notes, "Faster");
    EXPECT_FALSE(announced[0]->failed_attempt);
    ASSERT_TRUE(f->offer());
}

TEST_F(InstallFixture, FailedDownloadsShowTheirMessagesAndRecordNothing) {
    struct Case {
        const char* name;
        const char* path;
        bool right_digest;
        const char* script;
    };
    tls_server().put("real.run", "#!/bin/sh\nexit 0\n");
    const Case cases[] = {
        {"not found", "/files/missing.run", true, SCRIPT_DOWNLOAD_FAILED},
        {"server error", "/status/500", true, SCRIPT_DOWNLOAD_FAILED},
        {"digest mismatch", "/files/real.run", false, SCRIPT_HASH_MISMATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture outlives the cases: without this, the second case would compare two messages
        // with one.
        scripts.clear();
        // The first two cases carry the digest of real.run, so it is the server's answer that
        // fails them; the third fetches real.run itself against 64 b's.
        publish("3.6.1", c.path, c.right_digest ? sha256_hex("#!/bin/sh\nexit 0\n") : std::string(64, 'b'));
        auto f = flow();
        // Must come before offer(), whose result is dereferenced unchecked.
        f->check_manifest();
        f->download_and_install(*f->offer());
        EXPECT_EQ(scripts, std::vector<std::string>{c.script});
        EXPECT_EQ(quits.load(), 0);
        EXPECT_EQ(test::read_file(config.path()).find("last_update_attempt"), std::string::npos);
        struct stat st {};
        EXPECT_NE(::stat(installer_path("3.6.1").c_str(), &st), 0);
    }
}

TEST_F(InstallFixture, VerifiedInstallerIsRecordedLaunchedWithItsSwitchesAndTheProgramQuits) {
    std::string marker = home.file("installer-ran");
    // The shell's printf repeats its format for each argument, so three switches give three lines
    // in the marker.
    std::string body = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker + "'\n";
    tls_server().put("setup-ok.run", body);
    publish("3.6.1", "/files/setup-ok.run", sha256_hex(body));
    auto f = flow();
    f->check_manifest();
    f->download_and_install(*f->offer());

    EXPECT_TRUE(scripts.empty());
    EXPECT_EQ(quits.load(), 1);
    EXPECT_NE(test::read_file(config.path()).find("\"last_update_attempt\": \"3.6.1\""), std::string::npos);
    EXPECT_EQ(test::read_file(installer_path("3.6.1")), body);
    // The installer is a process of its own and may still be running, so this polls for up to 100
    // x 50 ms = 5 s. Running out of time fails in the comparison below.
    for (int i = 0; i < 100 && test::read_file(marker).empty(); ++i) ::usleep(50000);
    EXPECT_EQ(test::read_file(marker), "/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n");
}

}  // namespace
}  // namespace tv::desktop
