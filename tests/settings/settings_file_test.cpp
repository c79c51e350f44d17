/*
 * Exercises the JSON settings file through its read and update calls. An update reads the file,
 * lets a callback edit the object and replaces the file as a whole if the bytes differ. The tests
 * compare exact bytes, key order, permissions and the names left in the folder, because a stray
 * temporary file or a changed layout would not show in the parsed values. Damaged files are
 * planted with write_text, behind the class's back, to see them moved to a ".bad" name and
 * reported. Stream keys are protected by the callback, with the file's own protection object.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "settings/settings_file.h"
#include "support/support.h"

namespace tv::settings {
namespace {

namespace fs = std::filesystem;

// Writes the bytes as given, without SettingsFile. The folder must exist already, which is why
// tests call file.path() first when nothing else has created it.
void write_text(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Directory iteration has no defined order, so the names are sorted before they are compared with
// a list.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Order matters here: dir needs tmp, and file needs both. path is spelled out by hand, so it can
// be checked against what file.path() returns.
struct SettingsFixture : ::testing::Test {
    tv::test::TempDir tmp;
    std::string dir = tmp.path() + "/config/Tarrowvane";
    SettingsFile file{dir, tmp.path() + "/data"};
    std::string path = dir + "/tarrowvane_config.json";
};

TEST_F(SettingsFixture, MissingFileReadsEmptyAndCreatesOnlyThePrivateFolder) {
    auto r = file.read();
    EXPECT_TRUE(r.object.is_object());
    EXPECT_TRUE(r.object.empty());
    EXPECT_FALSE(r.error);
    EXPECT_EQ(file.path(), path);
    // Reading made the folder but no settings file; the first update does that.
    EXPECT_TRUE(names_in(dir).empty());
    // Where posix_mode gives no value the check is skipped.
    if (auto mode = tv::test::posix_mode(dir)) {
        EXPECT_EQ(*mode, 0700u);
    }
}

TEST_F(SettingsFixture, WritesPythonIndent2BytesAsciiOnlyWithoutTrailingNewline) {
    file.update([](ordered_json& o) {
        o["twitch_server"] = "";
        o["overlay"] = ordered_json::object();
        o["overlay"]["label_building"] = "AJOUT D\xC3\x89LAI...";
        o["overlay"]["label_delayed"] = "\xE2\x88\x92{seconds}s D\xC3\x89LAI";
        o["overlay"]["bg_opacity"] = 0.75;
        // A character beyond U+FFFF is written as a surrogate pair: U+1F600 less 0x10000 is
        // 0xF600, whose upper ten bits give d83d and lower ten de00.
        o["overlay"]["emoji"] = "\xF0\x9F\x98\x80";
        // Empty objects and lists stay on one line as {} and [], while a filled list puts each
        // element on its own line.
        o["custom_stream_keys"] = ordered_json::object();
        o["list"] = ordered_json::array();
        o["n"] = ordered_json::array({1, nullptr, true});
    });
    const std::string expected =
        "{\n  \"twitch_server\": \"\",\n  \"overlay\": {\n    \"label_building\": \"AJOUT D\\u00c9LAI...\",\n"
        "    \"label_delayed\": \"\\u2212{seconds}s D\\u00c9LAI\",\n    \"bg_opacity\": 0.75,\n"
        "    \"emoji\": \"\\ud83d\\ude00\"\n  },\n  \"custom_stream_keys\": {},\n  \"list\": [],\n"
        "  \"n\": [\n    1,\n    null,\n    true\n  ]\n}";
    EXPECT_EQ(tv::test::read_file(path), expected);
    if (auto mode = tv::test::posix_mode(path)) {
        EXPECT_EQ(*mode, 0600u);
    }
    // Reads back unchanged, non-ASCII included.
    auto r = file.read();
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.object["overlay"]["label_building"], "AJOUT D\xC3\x89LAI...");
    EXPECT_EQ(py_dumps_indent2(r.object), expected);
}

TEST_F(SettingsFixture, OtherKeysKeepTheirBytesAndPlacesNewKeysGoLast) {
    // Called for its effect: it creates the folder that write_text needs.
    file.path();
    write_text(path,
               "{\"startup_enabled\": true, \"zz_unknown\": {\"b\": [1.5, \"x\"], \"a\": null},"
               " \"twitch_server\": \"old\"}");
    // twitch_server exists, so it keeps its third place with a new value. The two new keys follow
    // in the order they were assigned, and zz_unknown survives although no code here knows it.
    file.update([](ordered_json& o) {
        o["twitch_server"] = "fra.example";
        o["use_custom_rtmp"] = false;
        o["custom_rtmp_server"] = "";
    });
    EXPECT_EQ(tv::test::read_file(path),
              "{\n  \"startup_enabled\": true,\n  \"zz_unknown\": {\n    \"b\": [\n      1.5,\n      \"x\"\n"
              "    ],\n    \"a\": null\n  },\n  \"twitch_server\": \"fra.example\",\n"
              "  \"use_custom_rtmp\": false,\n  \"custom_rtmp_server\": \"\"\n}");
}

// Each update reads, edits and writes the whole file, so two that overlapped would drop one
// writer's key or set it back. After 6 threads of 40 rounds, six keys must remain, each at 40.
TEST_F(SettingsFixture, ConcurrentWritersFromSeveralObjectsLoseNoKey) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes while the thread runs.
        threads.emplace_back([&, t] {
            // Each thread has its own object on the same file, as the controller and the
            // desktop shell do.
            SettingsFile own(dir, tmp.path() + "/data");
            for (int i = 1; i <= kRounds; ++i) {
                // An exception leaving a thread function would end the whole process, so it is
                // counted and checked after the join.
                try {
                    own.update([&](ordered_json& o) { o["writer_" + std::to_string(t)] = i; });
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto r = file.read();
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.object.size(), static_cast<size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(r.object["writer_" + std::to_string(t)], kRounds) << t;
    // Every replacement went through a temporary file that was renamed away.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"tarrowvane_config.json"});
}

TEST_F(SettingsFixture, UnreadableFileIsKeptAsideBeforeAFreshOneIsWritten) {
    // An empty file, a cut-off object, two valid JSON texts that are not objects, and bytes that
    // are not UTF-8. All five count as unreadable.
    const std::string contents[] = {"", "{\"cut\": ", "[1, 2]", "\"text\"", "\xFF\xFE{}"};
    for (const auto& bad : contents) {
        file.path();
        write_text(path, bad);
        auto r = file.read();
        EXPECT_TRUE(r.error) << bad;
        EXPECT_TRUE(r.object.empty());

        tv::log::Capture cap;
        // The caller learns where the old file went (the page tells the user).
        const auto kept = file.update([](ordered_json& o) { o["twitter_prompt_seen"] = true; });
        ASSERT_TRUE(kept) << bad;
        EXPECT_EQ(kept->path, dir + "/tarrowvane_config.json.bad");
        EXPECT_EQ(kept->reason, tv::utf8_lenient(*r.error));
        // The first update left a good file, so this one has nothing to keep aside and returns an
        // empty result. It writes false so that the next update has a real change to make.
        EXPECT_FALSE(file.update([](ordered_json& o) { o["twitter_prompt_seen"] = false; }));
        file.update([](ordered_json& o) { o["twitter_prompt_seen"] = true; });
        EXPECT_EQ(tv::test::read_file(path), "{\n  \"twitter_prompt_seen\": true\n}") << bad;
        // The later updates must not touch the kept copy. From the second round on, a .bad file
        // from the round before is already there, so this also shows that it is replaced.
        EXPECT_EQ(tv::test::read_file(dir + "/tarrowvane_config.json.bad"), bad);
        EXPECT_TRUE(cap.contains(" - server - ERROR - Settings file " + path + " could not be read")) << bad;
        // The next round starts without a settings file.
        fs::remove(path);
    }
}

TEST_F(SettingsFixture, FailedEditOrWriteLeavesTheFileAsItWasAndIsReported) {
    file.update([](ordered_json& o) { o["a"] = 1; });
    const std::string before = tv::test::read_file(path);

    // The exception passes through update to the caller, and the value 2 assigned before it must
    // not reach the disk.
    EXPECT_THROW(file.update([](ordered_json& o) {
        o["a"] = 2;
        throw std::runtime_error("edit refused");
    }),
                 std::runtime_error);
    EXPECT_EQ(tv::test::read_file(path), before);

    // An unreadable file that cannot be moved aside: nothing is written and the caller learns it.
    fs::remove(path);
    fs::create_directories(path);                                  // unreadable: a folder
    // The inner folder x matters: a rename cannot replace a folder that is not empty.
    fs::create_directories(dir + "/tarrowvane_config.json.bad/x");  // and no room to keep it aside
    EXPECT_THROW(file.update([](ordered_json& o) { o["a"] = 3; }), SettingsWriteError);
    EXPECT_TRUE(fs::is_directory(path));
    // The failed update must leave no temporary file beside the two folders.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"tarrowvane_config.json", "tarrowvane_config.json.bad"}));
}

// A write that would put the same bytes back leaves the file alone (no new file, no sync); any
// other content, also the same keys in another layout, is written.
TEST_F(SettingsFixture, OnlyContentThatDiffersFromTheFileIsWritten) {
    struct Case {
        const char* name;
        const char* on_disk;  // nullptr: as the previous update left it
        int value;
        bool rewritten;
    };
    // In the third row the value is equal but "{\"a\": 1}" lacks the line breaks and indent that
    // update writes, so the bytes differ and the file is replaced.
    const Case cases[] = {
        {"the same values again", nullptr, 1, false},
        {"a changed value", nullptr, 2, true},
        {"the same values in another layout", "{\"a\": 1}", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings every case to the same start, also after the second one left a at 2.
        file.update([](ordered_json& o) { o["a"] = 1; });
        if (c.on_disk) write_text(path, c.on_disk);
        // A day back, read again: the file system keeps the time at its own precision.
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24));
        const auto old_time = fs::last_write_time(path);
        file.update([&](ordered_json& o) { o["a"] = c.value; });
        // A rewrite would move the time from yesterday to now, a gap that even a coarse file
        // system clock shows.
        EXPECT_EQ(fs::last_write_time(path) != old_time, c.rewritten);
        EXPECT_EQ(tv::test::read_file(path), "{\n  \"a\": " + std::to_string(c.value) + "\n}");
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"tarrowvane_config.json"});
    }
}

TEST_F(SettingsFixture, FolderThatCannotBeCreatedIsAFolderError) {
    // A plain file in place of the parent folder makes creation fail whatever rights the test runs
    // with; removing permissions would not stop root.
    write_text(tmp.path() + "/blocker", "x");
    SettingsFile blocked(tmp.path() + "/blocker/Tarrowvane", tmp.path() + "/data");
    EXPECT_THROW(blocked.path(), SettingsFolderError);
    EXPECT_THROW(blocked.read(), SettingsFolderError);
    // The edit does nothing, so the error can come only from the folder.
    EXPECT_THROW(blocked.update([](ordered_json&) {}), SettingsFolderError);
}

TEST_F(SettingsFixture, PlainKeyIsReadAndProtectedAtTheNextWrite) {
    file.path();
    write_text(path, "{\"custom_stream_key\": \"live_plain_123\", \"custom_stream_keys\": {\"0\": \"k0\"}}");
    auto& dp = file.protection();
    auto r = file.read();
    ASSERT_FALSE(r.error);
    // A key without the "enc:v1:" prefix is returned as it stands, so a file with plain keys stays
    // usable until the next write.
    EXPECT_EQ(dp.unprotect(r.object["custom_stream_key"].get<std::string>()), "live_plain_123");

    file.update([&](ordered_json& o) {
        // Unprotecting first lets one line serve both forms: a plain key passes through, a
        // protected one is decrypted, and either is then protected once.
        o["custom_stream_key"] = dp.protect(dp.unprotect(o["custom_stream_key"].get<std::string>()));
        // v refers to the value inside the object, so assigning to it edits what will be written.
        for (auto& [k, v] : o["custom_stream_keys"].items()) v = dp.protect(dp.unprotect(v.get<std::string>()));
    });
    const std::string text = tv::test::read_file(path);
    EXPECT_EQ(text.find("live_plain_123"), std::string::npos);
    // The quotes are part of the search because two letters alone could turn up by chance in the
    // encoded text.
    EXPECT_EQ(text.find("\"k0\""), std::string::npos);

    // A new object on the same folders must find the key on disk, as after a restart.
    SettingsFile again(dir, tmp.path() + "/data");
    auto back = again.read().object;
    EXPECT_TRUE(platform::DataProtection::is_protected(back["custom_stream_key"].get<std::string>()));
    EXPECT_EQ(again.protection().unprotect(back["custom_stream_key"].get<std::string>()), "live_plain_123");
    EXPECT_EQ(again.protection().unprotect(back["custom_stream_keys"]["0"].get<std::string>()), "k0");
}

// A damaged file holding a key in clear: why it cannot be read says where and what, and neither
// that reason nor the line kept-aside writes quotes any of it.
TEST_F(SettingsFixture, ADamagedFileWithAKeyInClearIsDescribedWithoutQuotingIt) {
    const std::string key = "plainkey12345";
    // Everything up to the key's last character is 36 columns: 23 through the opening quote, then
    // 13 for the key. So a text cut off here is reported at column 37, and in the first case the
    // closing quote is 37, the space 38 and the B of BROKEN 39.
    const std::string start = "{\"custom_stream_key\": \"" + key;
    struct Case {
        const char* what;
        std::string content;
        std::string reason;
    } cases[] = {
        {"syntax error after the key", start + "\" BROKEN",
         "invalid JSON at line 1, column 39: expected ',' or '}' after a value"},
        {"cut off after the key", start + "\", \"overlay\": {",
         "invalid JSON at line 1, column 52: the text ends before the value is complete"},
        {"cut off inside the key", start, "invalid JSON at line 1, column 37: a text has no closing quote"},
        {"invalid UTF-8 in the key", start + "\xC3\"}", "invalid JSON at line 1, column 38: not valid UTF-8"},
        {"raw line feed in the key", start + "\n\"}",
         "invalid JSON at line 1, column 37: a control character in a text is not escaped"},
        {"number too large beside the key", start + "\", \"n\": 1e400}",
         "invalid JSON at line 1, column 49: a number is too large"},
        {"top level is a list", "[\"" + key + "\"]", "top level is array, not an object"},
        {"top level is a text", "\"" + key + "\"", "top level is string, not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        file.path();
        write_text(path, c.content);
        // Starts before read, so lines logged by read and by update are both searched below.
        tv::log::Capture cap;
        const auto r = file.read();
        ASSERT_TRUE(r.error);
        EXPECT_EQ(*r.error, c.reason);
        const auto kept = file.update([](ordered_json& o) { o["twitter_prompt_seen"] = true; });
        ASSERT_TRUE(kept);
        // The same wording must appear in three places: the result of read, the result of update
        // and the log line.
        EXPECT_EQ(kept->reason, c.reason);
        EXPECT_EQ(tv::test::read_file(kept->path), c.content);
        EXPECT_TRUE(cap.contains("could not be read (" + c.reason + ")"));
        // Looks for the beginning of the key only, so a shortened quotation would be found too.
        for (const auto& line : cap.lines()) EXPECT_EQ(line.find("plainkey"), std::string::npos) << line;
        fs::remove(path);
    }
}

}  // namespace
}  // namespace tv::settings
