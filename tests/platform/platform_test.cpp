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

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/log.h"
#include "platform/app_paths.h"
#include "platform/data_protection.h"
#include "platform/file_paths.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/listen_address.h"
#include "platform/probe.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "support/new_file_leftover.h"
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

// A profile folder named outside any one code page, with blanks: every file call of the layer
// takes it and gives it back unchanged.
TEST(Files, APathWithBlanksAndCharactersOfManyScriptsWorksInEveryCall) {
    tv::test::TempDir tmp;
    const std::string folder = tmp.path() + "/Zo\xC3\xAB \xC5\x81ukasz \xE6\x97\xA5\xE6\x9C\xAC/App Data";
    make_private_dirs(folder + "/Tarrowvane");
    EXPECT_EQ(file_kind(folder + "/Tarrowvane"), FileKind::folder);
    const std::string file = folder + "/Tarrowvane/r\xC3\xA9glages \xD0\xB6.json";
    replace_file(file, "{}");
    EXPECT_EQ(read_file(file, 100), "{}");
    EXPECT_EQ(file_kind(file), FileKind::regular);
    auto real = real_path(file);
    ASSERT_TRUE(real);
    EXPECT_NE(real->find("Zo\xC3\xAB \xC5\x81ukasz \xE6\x97\xA5\xE6\x9C\xAC/App Data"), std::string::npos) << *real;
    EXPECT_EQ(sha256_file_hex(file), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    {
        NewFile part(folder, ".part-\xC3\xAB-");
        part.write("abc", 3);
        part.move_to(folder + "/Setup \xC3\xAB.exe", true);
    }
    EXPECT_EQ(read_file(folder + "/Setup \xC3\xAB.exe", 100), "abc");
    rename_replacing(folder + "/Setup \xC3\xAB.exe", file);
    EXPECT_EQ(read_file(file, 100), "abc");
    remove_file(file);
    EXPECT_EQ(file_kind(file), FileKind::missing);
    InstanceLock lock;
    EXPECT_EQ(lock.acquire(folder + "/Tarrowvane/tarrowvane.lock").outcome, LockAttempt::acquired);
    lock.release();
    EXPECT_EQ(file_kind(folder + "/Tarrowvane/tarrowvane.lock"), FileKind::missing);
}

// What NewFile writers cut short leave goes; files that only look alike, another prefix's
// leftovers and a folder of the same form stay.
TEST(Files, OnlyNewFileLeftoversOfThePrefixAreRemoved) {
    tv::test::TempDir tmp;
    const std::string folder = tmp.path() + "/Zo\xC3\xAB updates";
    make_private_dirs(folder);
    const std::string prefix = ".Tarrowvane-download-";
    const std::vector<std::string> leftovers{test::new_file_leftover(folder, prefix),
                                             test::new_file_leftover(folder, prefix)};
    std::vector<std::string> kept{folder + "/Tarrowvane-Setup-3.6.0.exe", folder + "/" + prefix + "notes.txt",
                                  folder + "/" + prefix, folder + "/" + prefix + "ab-c_d",
                                  folder + "/" + prefix + "12-3.tmp.bak", folder + "/.Tarrowvane-download.tmp",
                                  folder + "/x" + prefix + "12-3.tmp", test::new_file_leftover(folder, ".other-")};
    for (const auto& path : kept)
        if (file_kind(path) == FileKind::missing) replace_file(path, "x");
    // A folder under a leftover's very name.
    const std::string folder_like = test::new_file_leftover(folder, prefix);
    remove_file(folder_like);
    make_private_dirs(folder_like);

    EXPECT_EQ(remove_new_file_leftovers(folder, prefix), leftovers.size());
    for (const auto& path : leftovers) EXPECT_EQ(file_kind(path), FileKind::missing) << path;
    for (const auto& path : kept) EXPECT_EQ(file_kind(path), FileKind::regular) << path;
    EXPECT_EQ(file_kind(folder_like), FileKind::folder);
    EXPECT_EQ(remove_new_file_leftovers(folder, prefix), 0u);
    EXPECT_EQ(remove_new_file_leftovers(tmp.path() + "/missing", prefix), 0u);
}

TEST(Files, AFolderTakesNewFilesWhenOneCanBeCreatedThereAndNothingStays) {
    tv::test::TempDir tmp;
    const std::string folder = tmp.path() + "/Program \xE6\x97\xA5 Files";
    make_private_dirs(folder);
    EXPECT_TRUE(folder_accepts_new_files(folder));
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(std::u8string(folder.begin(), folder.end()))));
    // No folder there, or a file in its place.
    EXPECT_FALSE(folder_accepts_new_files(tmp.path() + "/missing"));
    replace_file(tmp.path() + "/file", "x");
    EXPECT_FALSE(folder_accepts_new_files(tmp.path() + "/file"));
}

TEST(InstanceLockTest, OneHolderAtATimeAndTheFileGoesWithTheRelease) {
    tv::test::TempDir tmp;
    const std::string path = tmp.file("tarrowvane.lock");
    InstanceLock first, second;
    ASSERT_EQ(first.acquire(path).outcome, LockAttempt::acquired);
    const LockAttempt refused = second.acquire(path);
    EXPECT_EQ(refused.outcome, LockAttempt::held_elsewhere);
    EXPECT_EQ(refused.reason, "");
    EXPECT_EQ(file_kind(path), FileKind::regular);
    // The holder's process id stays readable by others while the lock is held.
    auto id = read_file(path, 64);
    ASSERT_TRUE(id);
    EXPECT_FALSE(id->empty());
    EXPECT_EQ(id->find_first_not_of("0123456789"), std::string::npos) << *id;
    first.release();
    EXPECT_EQ(file_kind(path), FileKind::missing);
    EXPECT_EQ(second.acquire(path).outcome, LockAttempt::acquired);
    EXPECT_EQ(first.acquire(path).outcome, LockAttempt::held_elsewhere);
    second.release();
    EXPECT_EQ(file_kind(path), FileKind::missing);
}

// A lock file that cannot be opened is no other instance: the attempt fails and says which file
// and why, and takes nothing.
TEST(InstanceLockTest, AFileThatCannotBeOpenedIsAFailureThatNamesIt) {
    tv::test::TempDir tmp;
    const std::string path = tmp.file("tarrowvane.lock");
    make_private_dirs(path + "/inside");  // a folder in the file's place
    InstanceLock lock;
    const LockAttempt attempt = lock.acquire(path);
    EXPECT_EQ(attempt.outcome, LockAttempt::failed);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(attempt.reason.rfind("cannot open the lock file " + native_path(path) + ": ", 0), 0u) << attempt.reason;
#ifdef _WIN32
    EXPECT_NE(attempt.reason.find("a folder stands in its place"), std::string::npos) << attempt.reason;
#else
    EXPECT_NE(attempt.reason.find("Is a directory"), std::string::npos) << attempt.reason;
#endif
    EXPECT_EQ(file_kind(path), FileKind::folder);
}

// A port we listen on is ours alone, whichever socket options the other side sets, and one that
// another socket listens on is refused to us.
TEST(ListenAddress, NoOtherSocketSharesAPortWithOurListener) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    asio::io_context io;
    const tcp::endpoint any_port(asio::ip::make_address_v4("127.0.0.1"), 0);
    auto listener = [&](bool ours, const tcp::endpoint& at, boost::system::error_code& ec) {
        auto a = std::make_unique<tcp::acceptor>(io);
        a->open(tcp::v4());
        if (ours) {
            claim_listen_address(a->native_handle());
        } else {
            a->set_option(asio::socket_base::reuse_address(true));
        }
        a->bind(at, ec);
        if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
        return a;
    };
    boost::system::error_code ec;
    auto ours = listener(true, any_port, ec);
    ASSERT_FALSE(ec) << ec.message();
    const tcp::endpoint taken = ours->local_endpoint();
    auto intruder = listener(false, taken, ec);
    EXPECT_TRUE(ec) << "another socket bound our listening port";
    auto theirs = listener(false, any_port, ec);
    ASSERT_FALSE(ec) << ec.message();
    auto second = listener(true, theirs->local_endpoint(), ec);
    EXPECT_TRUE(ec) << "we bound a port another socket listens on";
    // Closed, the address is ours again at once.
    ours->close();
    auto again = listener(true, taken, ec);
    EXPECT_FALSE(ec) << ec.message();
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
    if (held.acquire(path).outcome != LockAttempt::acquired) std::_Exit(2);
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
    EXPECT_EQ(ours.acquire(path).outcome, LockAttempt::held_elsewhere);
    replace_file(path + ".go", "go");
    EXPECT_TRUE(within_a_minute([&] { return ours.acquire(path).outcome == LockAttempt::acquired; }));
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
