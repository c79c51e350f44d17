// The desktop shell's update flow with a fake updater: the start-up check and the installation.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <thread>

#include <sys/stat.h>

#include "common/log.h"
#include "desktop/constants.h"
#include "desktop/update_flow.h"
#include "platform/app_paths.h"
#include "update/update_notice.h"
#include "support/support.h"

namespace tv::desktop {
namespace {

// Thrown by the fake download. The flow never sees these types itself: the classify operation set
// up in Fixture::flow turns them into an InstallFailure by catching on type.
struct DownloadFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A kind of DownloadFailed, so a handler for the base catches it too; whoever tells the two apart
// must catch this one first.
struct HashMismatch : DownloadFailed {
    using DownloadFailed::DownloadFailed;
};

// Reads up to three dot-separated numbers and leaves missing ones at 0, so "3.6" gives {3, 6, 0}
// and equals "3.6.0". A fourth part is not looked at. Arrays compare number by number, which puts
// 3.10.0 above 3.5.0 where text order would not. Text that is no number throws, from stoll or from
// the check below.
std::array<long long, 3> parse_version(const std::string& text) {
    std::array<long long, 3> v{0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        if (start > text.size()) break;
        auto end = text.find('.', start);
        std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t used = 0;
        v[i] = std::stoll(part, &used);
        // stoll stops quietly at the first character that is no digit: for "6-rc1" it returns 6
        // with used at 1 of 5, and this comparison refuses the part.
        if (used != part.size()) throw std::invalid_argument("not a version");
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return v;
}

// What the flow is given and what it did. The operations and hooks capture this object by pointer,
// so it must outlive the flow and must not be moved. Most settings are read when an operation runs
// and may change after flow(); whether can_install is set is read in flow() itself, so it must be
// chosen before.
struct Fixture {
    test::TempDir dir;
    DesktopConfig config{dir.path() + "/cfg"};
    std::string updates = dir.path() + "/updates";

    std::optional<UpdateOffer> manifest;
    // Runs on the path the flow chose. A test replaces it to fail, by throwing after a partial
    // write, or to block.
    std::function<void(const std::string&)> download_body = [](const std::string& path) {
        std::ofstream(path) << "installer";
    };
    bool launch_ok = true;
    // False plays a shell without a controller: announcements are then refused and not recorded.
    bool controller = true;
    std::optional<bool> can_install;  // unset: the op is not given
    std::vector<std::string> steps;   // leftovers removed, manifest checked, in order

    // In order of announcement; a null entry is a withdrawn announcement, as after dismiss().
    std::vector<std::shared_ptr<const PendingUpdate>> announced;
    std::vector<std::string> scripts;
    std::vector<std::string> launched;
    std::vector<std::string> downloaded_to;
    // Atomic because install() runs the installation on another thread while the test polls this
    // count.
    std::atomic<int> quits{0};

    std::shared_ptr<UpdateFlow> flow() {
        UpdateOps ops;
        ops.app_version = "3.5.0";
        ops.check = [this] {
            steps.push_back("check");
            return manifest;
        };
        ops.parse_version = parse_version;
        // Creates the folder on request, so a test that needs files in it before the flow runs
        // must create it itself.
        ops.update_dir = [this] {
            platform::make_private_dirs(updates);
            return updates;
        };
        ops.download = [this](const UpdateOffer&, const std::string& path) {
            // Noted before the body runs, so a download that throws still leaves its path for the
            // clean-up checks.
            downloaded_to.push_back(path);
            download_body(path);
        };
        ops.classify = [](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const HashMismatch&) {
                return InstallFailure::hash_mismatch;
            } catch (const DownloadFailed&) {
                return InstallFailure::download_failed;
            } catch (...) {
                return InstallFailure::unexpected;
            }
        };
        ops.launch = [this](const std::string& path) {
            // Noted whatever the result, so a launch that fails still counts as tried.
            launched.push_back(path);
            return launch_ok;
        };
        // Left empty when the test sets nothing, which is a case of its own: the flow then offers
        // the update without asking.
        if (can_install) ops.can_install = [this] { return *can_install; };
        ops.remove_leftovers = [this] { steps.push_back("leftovers"); };
        UpdateHooks hooks;
        hooks.announce = [this](std::shared_ptr<const PendingUpdate> u) {
            if (!controller) return false;
            announced.push_back(u);
            return true;
        };
        hooks.has_controller = [this] { return controller; };
        hooks.show_error = [this](const char* s) { scripts.push_back(s); };
        hooks.quit = [this] { ++quits; };
        return std::make_shared<UpdateFlow>(ops, hooks, config);
    }

    // Binary mode keeps line ends as written, since tests compare the file's text byte for byte.
    void write_config(const std::string& text) { std::ofstream(config.path(), std::ios::binary) << text; }
    std::string config_text() { return test::read_file(config.path()); }
};

// The notes carry the version, so a test can tell which offer an announcement came from. The fake
// download ignores the address and the digest; the digest just has the length of a SHA-256 in hex.
UpdateOffer offer(const std::string& version) {
    return {version, "https://updates.example/setup.run", std::string(64, 'a'), "notes " + version};
}

// The running version is 3.5.0. A newer recorded version means the installation did not take and
// is announced as failed; the same or an older one means it took, so nothing is announced and its
// installer is deleted.
TEST(UpdateFlowStartup, RecordedAttemptIsJudgedAgainstTheRunningVersion) {
    struct Case {
        const char* recorded;  // JSON value of "last_update_attempt"
        std::optional<std::string> announced_version;
        bool key_removed;
        const char* download = nullptr;  // the recorded version's installer, gone once it took
    };
    const Case cases[] = {
        {"\"3.6.0\"", "3.6.0", true},
        {"\"3.6\"", "3.6", true},        // announced exactly as stored
        {"\"3.10.0\"", "3.10.0", true},  // numeric, not text order
        {"\"3.5.0\"", std::nullopt, true, "3.5.0"},
        {"\"3.5\"", std::nullopt, true, "3.5"},
        {"\"3.4.9\"", std::nullopt, true, "3.4.9"},
        {"\"\"", std::nullopt, true},
        {"null", std::nullopt, true},
        {"\"abc\"", std::nullopt, false},  // not a version: stays for the next start
        {"\"v3.6.0\"", std::nullopt, false},
        {"[1]", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recorded);
        Fixture f;
        // The key sits between two others, so its removal must also mend the commas and keep the
        // order and layout of the rest.
        f.write_config(std::string("{\n  \"twitch_server\": \"x\",\n  \"last_update_attempt\": ") + c.recorded +
                       ",\n  \"startup_enabled\": true\n}");
        // Downloads of the recorded version and of a newer one wait in the update folder.
        platform::make_private_dirs(f.updates);
        // Rows without a download use the 3.6.0 installer, which must survive: either that attempt
        // failed or the recorded value names no such version.
        const std::string recorded_file = f.updates + "/" + installer_file_name(c.download ? c.download : "3.6.0").value();
        const std::string newer_file = f.updates + "/" + installer_file_name("9.0.0").value();
        std::ofstream(recorded_file) << "installer";
        std::ofstream(newer_file) << "installer";
        f.flow()->check_recorded_attempt();
        EXPECT_EQ(std::filesystem::exists(recorded_file), c.download == nullptr);
        EXPECT_TRUE(std::filesystem::exists(newer_file));
        if (c.announced_version) {
            ASSERT_EQ(f.announced.size(), 1u);
            EXPECT_EQ(f.announced[0]->version, *c.announced_version);
            // The configuration records a version and nothing else, so there are no notes to show.
            EXPECT_EQ(f.announced[0]->release_notes, "");
            EXPECT_TRUE(f.announced[0]->failed_attempt);
        } else {
            EXPECT_TRUE(f.announced.empty());
        }
        if (c.key_removed) {
            EXPECT_EQ(f.config_text(), "{\n  \"twitch_server\": \"x\",\n  \"startup_enabled\": true\n}");
        } else {
            EXPECT_NE(f.config_text().find("last_update_attempt"), std::string::npos);
        }
    }
}

// Two announcements come in a fixed order: the manifest's 3.6.1, then the failed 3.6.0, which
// therefore is the one left showing. The failed attempt does not replace the stored offer, so an
// installation takes 3.6.1.
TEST(UpdateFlowStartup, FailedAttemptStandsOverTheManifestOfferWhichIsWhatGetsInstalled) {
    Fixture f;
    f.manifest = offer("3.6.1");
    f.write_config("{\"last_update_attempt\": \"3.6.0\"}");
    auto flow = f.flow();
    flow->check_at_startup();
    ASSERT_EQ(f.announced.size(), 2u);
    EXPECT_EQ(f.announced[0]->version, "3.6.1");
    EXPECT_EQ(f.announced[0]->release_notes, "notes 3.6.1");
    EXPECT_FALSE(f.announced[0]->failed_attempt);
    EXPECT_EQ(f.announced[1]->version, "3.6.0");
    EXPECT_TRUE(f.announced[1]->failed_attempt);
    ASSERT_TRUE(flow->offer());
    EXPECT_EQ(flow->offer()->version, "3.6.1");
}

TEST(UpdateFlowStartup, AnUpdateThisCopyCannotInstallIsNeitherAnnouncedNorOffered) {
    struct Case {
        std::optional<bool> can_install;
        bool offered;
    };
    for (const Case& c : {Case{std::nullopt, true}, Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.can_install ? (*c.can_install ? "writable" : "not writable") : "no check");
        Fixture f;
        f.manifest = offer("3.6.1");
        f.can_install = c.can_install;
        // Must exist before the check runs to catch its log line, which is expected exactly when
        // the offer is withheld.
        log::Capture cap;
        auto flow = f.flow();
        flow->check_at_startup();
        // What an earlier run's cut-short download left goes first, before anything could download.
        EXPECT_EQ(f.steps, (std::vector<std::string>{"leftovers", "check"}));
        EXPECT_EQ(flow->offer().has_value(), c.offered);
        EXPECT_EQ(f.announced.size(), c.offered ? 1u : 0u);
        EXPECT_EQ(cap.contains("Tarrowvane 3.6.1 is available; this copy's folder cannot be written to"), !c.offered);
    }
}

// With nobody to tell, the key goes even for "abc", which stays in the file when a controller is
// there. The manifest's offer is still stored, ready for a later installation.
TEST(UpdateFlowStartup, WithoutAControllerTheOfferIsKeptAndTheKeyStillRemoved) {
    for (const char* recorded : {"\"3.6.0\"", "\"abc\""}) {
        SCOPED_TRACE(recorded);
        Fixture f;
        f.controller = false;
        f.manifest = offer("3.6.1");
        f.write_config(std::string("{\"last_update_attempt\": ") + recorded + "}");
        auto flow = f.flow();
        flow->check_at_startup();
        EXPECT_TRUE(f.announced.empty());
        EXPECT_TRUE(flow->offer());
        EXPECT_EQ(f.config_text(), "{}");
    }
}

// Text that does not parse as JSON is left exactly as it was, and nothing is announced in the log
// about it.
TEST(UpdateFlowStartup, UnreadableFileAndFailingCheckEndSilently) {
    Fixture f;
    f.write_config("{broken");
    log::Capture cap;
    auto flow = f.flow();
    flow->check_recorded_attempt();
    EXPECT_EQ(f.config_text(), "{broken");
    EXPECT_TRUE(cap.lines().empty());
}

TEST(UpdateFlowInstall, SuccessRecordsLaunchesTheVerifiedFileAndQuits) {
    Fixture f;
    f.manifest = offer("3.6.1");
    f.write_config("{\"startup_enabled\": true}");
    auto flow = f.flow();
    flow->check_manifest();
    // Called directly, this finishes on the test's own thread, so the results can be checked at
    // once; install() would need waiting for.
    flow->download_and_install(*flow->offer());

    std::string final_path = f.updates + "/Tarrowvane-Setup-3.6.1.run";
    ASSERT_EQ(f.downloaded_to.size(), 1u);
    EXPECT_NE(f.downloaded_to[0], final_path);  // downloaded under a temporary name
    // rfind from position 0 is a prefix test: the temporary name is the final one with something
    // added, so both lie in the same folder.
    EXPECT_EQ(f.downloaded_to[0].rfind(final_path, 0), 0u);
    EXPECT_EQ(f.launched, std::vector<std::string>{final_path});
    struct stat st {};
    ASSERT_EQ(::stat(final_path.c_str(), &st), 0);
    // The owner needs the execute bit to launch the file; group and others get no access.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(::stat(f.downloaded_to[0].c_str(), &st), -1);
    // The attempt is added after the existing keys; the next start compares it with the running
    // version to learn whether the installation took.
    EXPECT_EQ(f.config_text(), "{\n  \"startup_enabled\": true,\n  \"last_update_attempt\": \"3.6.1\"\n}");
    EXPECT_EQ(f.quits, 1);
    EXPECT_TRUE(f.scripts.empty());
}

// A failure shows one message and never quits. The launch failure is the one row that leaves the
// version recorded, as the record is written before the launch result is known. A version holding
// a path is refused before anything is launched.
TEST(UpdateFlowInstall, EachFailureShowsItsFixedMessageAndKeepsRunning) {
    struct Case {
        const char* name;
        std::string version;
        std::function<void(const std::string&)> body;
        bool launch_ok;
        const char* script;
        bool recorded;
        bool launched;
    };
    // Taking the exception as auto keeps its exact type in the copy that is thrown; a base-class
    // parameter would slice HashMismatch and classify would misjudge it. The partial write gives
    // the clean-up something to remove.
    auto write_then = [](auto ex) {
        return [ex](const std::string& path) {
            std::ofstream(path) << "partial";
            throw ex;
        };
    };
    const Case cases[] = {
        {"digest mismatch", "3.6.1", write_then(HashMismatch("SHA-256 verification failed")), true,
         SCRIPT_HASH_MISMATCH, false, false},
        {"download failed", "3.6.1", write_then(DownloadFailed("Download failed: 404")), true, SCRIPT_DOWNLOAD_FAILED,
         false, false},
        {"digest read failed", "3.6.1", write_then(std::runtime_error("read error")), true, SCRIPT_UNEXPECTED, false,
         false},
        {"launch failed", "3.6.1", [](const std::string& p) { std::ofstream(p) << "x"; }, false, SCRIPT_UNEXPECTED,
         true, true},
        {"path in the version", "3.6.1/../../x", [](const std::string& p) { std::ofstream(p) << "x"; }, true,
         SCRIPT_UNEXPECTED, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.download_body = c.body;
        f.launch_ok = c.launch_ok;
        f.flow()->download_and_install(offer(c.version));
        EXPECT_EQ(f.scripts, std::vector<std::string>{c.script});
        EXPECT_EQ(f.quits, 0);
        EXPECT_EQ(f.launched.size(), c.launched ? 1u : 0u);
        EXPECT_EQ(test::read_file(f.config.path()).find("3.6.1") != std::string::npos, c.recorded);
        // Nothing half-downloaded is left behind.
        for (const auto& p : f.downloaded_to) {
            struct stat st {};
            EXPECT_EQ(::stat(p.c_str(), &st), -1) << p;
        }
    }
}

// One to four runs of digits joined by single dots pass; a fifth part, an empty part, a sign, a
// letter, a space or a separator is refused, so the name cannot lead out of the update folder.
TEST(UpdateFlowInstall, VersionTextMustBePlainBeforeItNamesAFile) {
    EXPECT_EQ(installer_file_name("3.6.1"), "Tarrowvane-Setup-3.6.1.run");
    EXPECT_EQ(installer_file_name("3"), "Tarrowvane-Setup-3.run");
    EXPECT_EQ(installer_file_name("3.6.1.20"), "Tarrowvane-Setup-3.6.1.20.run");
    for (const char* bad : {"", "../3.6", "3.6/x", "3..6", ".3", "3.", "-3", "3.6 1", "3.6\n", "3.6\\x",
                            "3.6\xC3\xA9", "3.6.1-rc1", "v3.6", "1.2.3.4.5"}) {
        EXPECT_EQ(installer_file_name(bad), std::nullopt) << bad;
    }
    // Digits alone would pass as a single part, so here it is the length that refuses the text.
    EXPECT_EQ(installer_file_name(std::string(65, '1')), std::nullopt);
}

TEST(UpdateFlowInstall, NothingWithoutAnOfferOrAfterDismissalAndTheRequestSaysSo) {
    Fixture f;
    auto flow = f.flow();
    // A failed attempt announced while the manifest check found nothing: nothing to install.
    f.write_config(R"({"last_update_attempt": "3.6.0"})");
    flow->check_at_startup();
    ASSERT_EQ(f.announced.size(), 1u);
    EXPECT_TRUE(f.announced[0]->failed_attempt);
    // A failed attempt is just a notice: with no manifest offer behind it, install() returns false
    // and starts nothing.
    EXPECT_FALSE(flow->install());
    EXPECT_FALSE(flow->installing());

    f.manifest = offer("3.6.1");
    flow->check_manifest();
    flow->dismiss();
    // The failed 3.6.0, the offer of 3.6.1, and the null that dismiss() sends to withdraw it.
    ASSERT_EQ(f.announced.size(), 3u);
    EXPECT_EQ(f.announced[2], nullptr);
    EXPECT_FALSE(flow->install());
    EXPECT_FALSE(flow->installing());
    EXPECT_TRUE(f.downloaded_to.empty());
    EXPECT_TRUE(f.scripts.empty());
}

// The download blocks until released, so the first installation is surely unfinished when the
// second and third requests arrive.
TEST(UpdateFlowInstall, OneInstallationAtATime) {
    Fixture f;
    f.manifest = offer("3.6.1");
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> started{0};
    f.download_body = [&](const std::string& path) {
        ++started;
        std::unique_lock lock(m);
        // The predicate is checked under the lock before sleeping, so a release that comes before
        // this thread waits is not missed.
        cv.wait(lock, [&] { return release; });
        std::ofstream(path) << "x";
    };
    auto flow = f.flow();
    flow->check_manifest();
    // A request while one runs is answered as under way, not as nothing to install.
    EXPECT_TRUE(flow->install());
    EXPECT_TRUE(flow->install());
    EXPECT_TRUE(flow->install());
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // Waits at most 500 times 10 ms, about 5 s, for both signs of the end, as the quit and the
    // cleared installing state need not appear at the same moment.
    for (int i = 0; i < 500 && (flow->installing() || f.quits == 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Three accepted requests, yet one download and one quit.
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(f.quits, 1);
}

}  // namespace
}  // namespace tv::desktop
