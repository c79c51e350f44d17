// The desktop shell's keys in the shared configuration file, and the start-with-session
// clean-up that follows their reading.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "common/log.h"
#include "desktop/autostart.h"
#include "desktop/desktop_config.h"
#include "desktop/start_with_session.h"
#include "support/support.h"

namespace tv::desktop {
namespace {

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The control service's keys as it writes them, a protected key and non-ASCII text included.
const char* kOtherKeys =
    "{\n"
    "  \"twitch_server\": \"\",\n"
    "  \"use_custom_rtmp\": true,\n"
    "  \"custom_rtmp_server\": \"rtmp://example.invalid/live\",\n"
    "  \"custom_stream_key\": \"enc:v1:q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\",\n"
    "  \"custom_stream_keys\": {\n"
    "    \"0\": \"enc:v1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"\n"
    "  },\n"
    "  \"overlay\": {\n"
    "    \"label_live\": \"EN DIRECT \\u00e9\\ud83d\\ude00\",\n"
    "    \"bg_opacity\": 0.75\n"
    "  },\n"
    "  \"startup_enabled\": false\n"
    "}";

TEST(DesktopConfig, SavingAKeyKeepsEveryOtherKeyByteForByte) {
    test::TempDir dir;
    DesktopConfig config(dir.path());
    write_file(config.path(), kOtherKeys);

    config.save_key("startup_enabled", true);  // present key: keeps its place
    config.save_key("last_update_attempt", "3.6.0");  // new key: goes last

    std::string expected = kOtherKeys;
    expected.replace(expected.find("\"startup_enabled\": false"), 24, "\"startup_enabled\": true");
    expected.insert(expected.size() - 2, ",\n  \"last_update_attempt\": \"3.6.0\"");
    EXPECT_EQ(test::read_file(config.path()), expected);
}

TEST(DesktopConfig, SavingWithoutAFileCreatesItWithTheOneKey) {
    test::TempDir dir;
    DesktopConfig config(dir.path() + "/nested/Tarrowvane");
    config.save_key("startup_enabled", true);
    EXPECT_EQ(test::read_file(config.path()), "{\n  \"startup_enabled\": true\n}");
}

TEST(DesktopConfig, SavingOverAnUnreadableFileLeavesItAsItWas) {
    for (const std::string& bad : {std::string("{not json"), std::string("[1, 2]")}) {
        test::TempDir dir;
        DesktopConfig config(dir.path());
        write_file(config.path(), bad);
        log::Capture cap;
        config.save_key("startup_enabled", true);
        EXPECT_EQ(test::read_file(config.path()), bad);
        EXPECT_FALSE(exists(config.path() + ".bad"));
        EXPECT_TRUE(cap.contains("desktop_app - ERROR - Failed to save config key startup_enabled: ")) << bad;
    }
}

TEST(DesktopConfig, FolderThatCannotBeCreatedReachesTheCaller) {
    test::TempDir dir;
    write_file(dir.file("Tarrowvane"), "a file where the folder should be");
    DesktopConfig config(dir.file("Tarrowvane"));
    EXPECT_THROW(config.save_key("startup_enabled", true), settings::SettingsFolderError);
    EXPECT_THROW(config.load_startup_setting(), settings::SettingsFolderError);
}

// Start-up reading and clean-up, for each kind of stored setting.
TEST(StartWithSession, StartUpCleanUpFollowsTheStoredChoice) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no configuration file
        bool enabled;
        bool entry_kept;
        bool error_line;
    };
    const Case cases[] = {
        {"no file", std::nullopt, false, false, false},
        {"other keys only", std::string("{\"twitch_server\": \"x\"}"), false, false, false},
        {"false", std::string("{\"startup_enabled\": false}"), false, false, false},
        {"true", std::string("{\"startup_enabled\": true}"), true, true, false},
        {"non-empty text", std::string("{\"startup_enabled\": \"no\"}"), true, true, false},
        {"zero", std::string("{\"startup_enabled\": 0}"), false, false, false},
        {"null", std::string("{\"startup_enabled\": null}"), false, false, false},
        {"empty text", std::string("{\"startup_enabled\": \"\"}"), false, false, false},
        // Unknown choice: the user's entry stays.
        {"invalid JSON", std::string("{\"startup_enabled\": tru"), false, true, true},
        {"array", std::string("[true]"), false, true, true},
        // A key in clear beside the damage: the line places the fault and quotes nothing.
        {"key before a syntax error", std::string("{\"custom_stream_key\": \"plainkey12345\" BROKEN"), false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        DesktopConfig config(dir.path() + "/cfg");
        if (c.file) write_file(config.path(), *c.file);
        std::string entry = dir.path() + "/autostart/tarrowvane.desktop";
        AutostartEntry(entry, "/usr/bin/tarrowvane").write();

        log::Capture cap;
        StartWithSession s(config, [&] { return entry; }, [] { return std::string("/usr/bin/tarrowvane"); });
        s.load();

        EXPECT_EQ(py_truth(s.stored_choice()), c.enabled);
        EXPECT_EQ(exists(entry), c.entry_kept);
        EXPECT_EQ(cap.contains("desktop_app - ERROR - Failed to load config: "), c.error_line);
        for (const auto& line : cap.lines()) EXPECT_EQ(line.find("plainkey"), std::string::npos) << line;
        if (!c.entry_kept) {
            auto lines = cap.matching("desktop_app - INFO - ");
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_NE(lines[0].find("Cleaning up stale startup shortcut"), std::string::npos);
            EXPECT_NE(lines[1].find("Startup shortcut removed"), std::string::npos);
        }
    }
}

TEST(StartWithSession, OnWithoutAnEntryRecreatesNothing) {
    test::TempDir dir;
    DesktopConfig config(dir.path());
    write_file(config.path(), "{\"startup_enabled\": true}");
    std::string entry = dir.path() + "/autostart/tarrowvane.desktop";
    log::Capture cap;
    StartWithSession s(config, [&] { return entry; }, [] { return std::string("/bin/x"); });
    s.load();
    EXPECT_FALSE(exists(entry));
    EXPECT_TRUE(cap.lines().empty());
}

TEST(StartWithSession, SwitchingOnStoresThenWritesAndOffRemoves) {
    test::TempDir dir;
    DesktopConfig config(dir.path() + "/cfg");
    std::string entry = dir.path() + "/autostart/tarrowvane.desktop";
    StartWithSession s(config, [&] { return entry; }, [] { return std::string("/opt/tv/tarrowvane"); });
    log::Capture cap;

    EXPECT_EQ(s.set_startup_enabled(true), std::nullopt);
    s.set_startup_enabled(true);
    EXPECT_EQ(cap.matching("INFO - Startup shortcut created: " + entry).size(), 2u);
    EXPECT_TRUE(s.entry_exists_for_page());
    EXPECT_EQ(test::read_file(config.path()), "{\n  \"startup_enabled\": true\n}");

    s.set_startup_enabled(false);
    EXPECT_FALSE(s.entry_exists_for_page());
    EXPECT_EQ(test::read_file(config.path()), "{\n  \"startup_enabled\": false\n}");
    cap.clear();
    s.set_startup_enabled(false);  // nothing to remove: nothing logged
    EXPECT_TRUE(cap.lines().empty());
}

TEST(StartWithSession, FailuresAreLoggedNotThrown) {
    test::TempDir dir;
    DesktopConfig config(dir.path() + "/cfg");
    log::Capture cap;

    // No home folder to put the entry under: the caller learns why, and the setting says what
    // is true (the session will not start us).
    StartWithSession homeless(config, []() -> std::string { throw std::runtime_error("no home"); },
                              [] { return std::string("/bin/x"); });
    EXPECT_EQ(homeless.set_startup_enabled(true), std::optional<std::string>("no home"));
    EXPECT_EQ(homeless.stored_choice(), false);
    EXPECT_TRUE(cap.contains("ERROR - Startup folder configuration error: no home"));
    EXPECT_FALSE(homeless.entry_exists_for_page());
    EXPECT_TRUE(cap.contains("ERROR - Startup check failed: no home"));
    EXPECT_FALSE(homeless.entry_exists_for_cleanup());
    EXPECT_TRUE(cap.contains("ERROR - Failed to check startup shortcut: no home"));
    EXPECT_EQ(test::read_file(config.path()), "{\n  \"startup_enabled\": false\n}");

    // A target an entry cannot carry is refused, not written half-way.
    std::string entry = dir.path() + "/autostart/tarrowvane.desktop";
    StartWithSession odd(config, [&] { return entry; }, [] { return std::string("/bin/a\nb"); });
    odd.configure(true);
    EXPECT_TRUE(cap.contains("ERROR - Startup folder configuration error: "));
    EXPECT_FALSE(exists(entry));

    // The autostart folder is a file: the entry cannot be written.
    write_file(dir.path() + "/blocked", "");
    StartWithSession blocked(config, [&] { return dir.path() + "/blocked/tarrowvane.desktop"; },
                             [] { return std::string("/bin/x"); });
    const auto refused = blocked.set_startup_enabled(true);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(cap.contains("ERROR - Failed to create startup shortcut: " + *refused));
    EXPECT_EQ(test::read_file(config.path()), "{\n  \"startup_enabled\": false\n}");
}

TEST(StartWithSession, AnEntryThatCannotBeRemovedGivesTwoWarningsInOrder) {
    test::TempDir dir;
    DesktopConfig config(dir.path() + "/cfg");
    // Something that unlink cannot delete, whoever runs the test: a folder in the entry's place.
    std::string entry = dir.path() + "/autostart/tarrowvane.desktop";
    platform::make_private_dirs(entry + "/inside");
    log::Capture cap;
    StartWithSession s(config, [&] { return entry; }, [] { return std::string("/bin/x"); });
    // Off is stored as asked: the next start's clean-up tries the removal again.
    EXPECT_TRUE(s.set_startup_enabled(false));
    EXPECT_EQ(test::read_file(config.path()), "{\n  \"startup_enabled\": false\n}");
    auto lines = cap.matching("WARNING");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Could not remove startup shortcut: "), std::string::npos);
    EXPECT_NE(lines[1].find("Please manually delete: " + entry), std::string::npos);
    EXPECT_TRUE(exists(entry));
}

}  // namespace
}  // namespace tv::desktop
