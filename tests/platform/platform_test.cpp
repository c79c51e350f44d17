// The platform layer's behaviour that both systems share; each runs it on its own side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/data_protection.h"
#include "platform/file_paths.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/probe.h"
#include "platform/process.h"
#include "support/support.h"

namespace tv::platform {
namespace {

TEST(Files, ReadGivesNothingForAMissingFileAndRefusesFoldersAndOversizedFiles) {
    tv::test::TempDir tmp;
    EXPECT_FALSE(read_file(tmp.file("none"), 100));
    EXPECT_THROW(read_file(tmp.path(), 100), FileError);
    replace_file(tmp.file("f"), std::string(101, 'x'));
    EXPECT_THROW(read_file(tmp.file("f"), 100), FileError);
    EXPECT_EQ(read_file(tmp.file("f"), 101), std::string(101, 'x'));
}

TEST(Files, ReplaceUnderConcurrentWritersAlwaysLeavesOneWholeVersion) {
    tv::test::TempDir tmp;
    const std::string path = tmp.file("settings.json");
    replace_file(path, std::string(4096, 'a'));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, failed{0};
    std::vector<std::thread> writers;
    for (char c : {'b', 'c', 'd'}) {
        writers.emplace_back([&, c] {
            for (int i = 0; i < 100; ++i) {
                try {
                    replace_file(path, std::string(4096 + (c - 'a'), c));
                } catch (const FileError&) {
                    ++failed;
                }
            }
        });
    }
    std::thread reader([&] {
        while (!stop) {
            try {
                auto bytes = read_file(path, 1 << 20);
                // Every version is one character repeated, its length telling which.
                if (!bytes || bytes->empty() || bytes->size() != size_t(4096 + ((*bytes)[0] - 'a')) ||
                    bytes->find_first_not_of((*bytes)[0]) != std::string::npos)
                    ++torn;
            } catch (const FileError&) {
                // A reader may lose a race with the rename on Windows; it never sees a cut file.
            }
        }
    });
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    auto last = read_file(path, 1 << 20);
    ASSERT_TRUE(last);
    EXPECT_GE(last->size(), 4097u);
    // No temporary file is left beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(InstanceLockTest, OneHolderAtATimeAndTheFileGoesWithTheRelease) {
    tv::test::TempDir tmp;
    const std::string path = tmp.file("tarrowvane.lock");
    InstanceLock first, second;
    ASSERT_TRUE(first.acquire(path));
    EXPECT_FALSE(second.acquire(path));
    EXPECT_EQ(file_kind(path), FileKind::regular);
    first.release();
    EXPECT_EQ(file_kind(path), FileKind::missing);
    EXPECT_TRUE(second.acquire(path));
    EXPECT_FALSE(first.acquire(path));
    second.release();
    EXPECT_EQ(file_kind(path), FileKind::missing);
}

// Waits up to 60 s for `done`.
template <class F>
bool within_a_minute(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The other instance: run by the test below. It takes the lock, says so, and once told to ends
// without releasing it, as a crashed instance would.
TEST(LockHolder, Probe) {
    const char* lock = std::getenv("TV_LOCK_PATH");
    if (!lock || !*lock) GTEST_SKIP() << "run by InstanceLockTest";
    const std::string path = lock;
    InstanceLock held;
    if (!held.acquire(path)) std::_Exit(2);
    std::ofstream(path + ".held") << "held";
    within_a_minute([&] { return file_kind(path + ".go") == FileKind::regular; });
    std::_Exit(0);  // no release: the system drops the lock with the process
}

TEST(InstanceLockTest, AnotherProcessHoldsItUntilItEndsAndItsLeftoverFileIsNoObstacle) {
    tv::test::TempDir tmp;
    const std::string path = tmp.file("tarrowvane.lock");
    tv::test::set_env("TV_LOCK_PATH", path);
    spawn_detached(executable_path(), {"--gtest_filter=LockHolder.Probe"});
    tv::test::set_env("TV_LOCK_PATH", "");
    ASSERT_TRUE(within_a_minute([&] { return file_kind(path + ".held") == FileKind::regular; }));
    InstanceLock ours;
    EXPECT_FALSE(ours.acquire(path));
    replace_file(path + ".go", "go");
    EXPECT_TRUE(within_a_minute([&] { return ours.acquire(path); }));
}

TEST(Protection, RoundTripAndUndecryptableValues) {
    tv::test::TempDir tmp;
    DataProtection dp(tmp.path());
    const std::string key = "live_123456789_abcdefghijklmnop";
    const std::string stored = dp.protect(key);
    EXPECT_TRUE(DataProtection::is_protected(stored));
    EXPECT_EQ(stored.find(key), std::string::npos);
    EXPECT_EQ(dp.unprotect(stored), key);
    EXPECT_EQ(DataProtection(tmp.path()).unprotect(stored), key);  // a later run reads it back
    EXPECT_EQ(dp.unprotect(key), key);                             // a plain value is read as it is
    EXPECT_EQ(dp.protect(""), "");
    // Damaged values are no key: the empty text, never the stored text itself.
    std::string flipped = stored;
    flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
    for (const std::string& bad : {std::string("enc:v1:"), std::string("enc:v1:!!!!"), std::string("enc:v1:QUJD"),
                                   flipped}) {
        EXPECT_EQ(dp.unprotect(bad), "") << bad;
    }
}

TEST(Paths, ExecutableAndRealPaths) {
    const std::string exe = executable_path();
    EXPECT_EQ(file_kind(exe), FileKind::regular);
    EXPECT_EQ(exe.find('\\'), std::string::npos);
    tv::test::TempDir tmp;
    auto root = real_path(tmp.path());
    ASSERT_TRUE(root);
    EXPECT_EQ(file_kind(*root), FileKind::folder);
    EXPECT_EQ(root->find('\\'), std::string::npos);
    replace_file(tmp.file("a.txt"), "x");
    EXPECT_EQ(real_path(tmp.path() + "/./a.txt"), *root + "/a.txt");
    EXPECT_FALSE(real_path(tmp.file("missing")));
}

// The detached child: run by the launch test below, reports whether it has the parent's handle.
// It looks before opening its report, which could take the same number.
TEST(DetachedChild, Probe) {
    const char* out = std::getenv("TV_PROBE_OUT");
    const char* handle = std::getenv("TV_PROBE_HANDLE");
    const char* file = std::getenv("TV_PROBE_FILE");
    if (!out || !*out || !handle || !file) GTEST_SKIP() << "run by DetachedLaunch";
    const bool inherited = tv::test::holds_file(std::stoll(handle), file);
    std::ofstream(out) << (inherited ? "inherited" : "clean");
}

TEST(DetachedLaunch, InheritsNoHandleOfOurs) {
    tv::test::TempDir tmp;
    const std::intptr_t handle = tv::test::open_inheritable(tmp.file("held"));
    ASSERT_NE(handle, -1);
    tv::test::set_env("TV_PROBE_OUT", tmp.file("report"));
    tv::test::set_env("TV_PROBE_HANDLE", std::to_string(handle));
    tv::test::set_env("TV_PROBE_FILE", tmp.file("held"));
    spawn_detached(executable_path(), {"--gtest_filter=DetachedChild.Probe"});
    std::string report;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((report = tv::test::read_file(tmp.file("report"))).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tv::test::set_env("TV_PROBE_OUT", "");
    tv::test::close_handle(handle);
    EXPECT_EQ(report, "clean");
    EXPECT_THROW(spawn_detached(tmp.file("no-such-program"), {}), std::system_error);
}

}  // namespace
}  // namespace tv::platform
