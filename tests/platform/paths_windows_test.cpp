/*
 * Checks how Windows profile folders are found, how private folders are created and which path
 * parts are refused. The folder lookups accept an environment reader, so most cases pass a fake
 * one and do not depend on the machine. One test changes the real process environment instead,
 * because the reading of wide values is what it checks.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <map>

#include "platform/app_paths.h"
#include "platform/file_paths.h"
#include "platform/files.h"
#include "support/fake_env.h"
#include "support/support.h"

namespace tv::platform {
namespace {

using test::fake_env;

TEST(AppPathsWindows, ProfileFoldersFromTheEnvironmentElseHome) {
    const std::map<std::string, std::string> home{{"USERPROFILE", "C:/Users/Ann"}};
    // insert skips keys already present, so a USERPROFILE given by a case would win over the
    // shared one.
    auto with = [&](std::map<std::string, std::string> more) {
        more.insert(home.begin(), home.end());
        return fake_env(more);
    };
    EXPECT_EQ(config_dir(with({{"APPDATA", "C:/Users/Ann/AppData/Roaming"}})), "C:/Users/Ann/AppData/Roaming/Tarrowvane");
    // A trailing slash in the variable must not be doubled when the folder name is joined on.
    EXPECT_EQ(config_dir(with({{"APPDATA", "C:/R/"}})), "C:/R/Tarrowvane");
    EXPECT_EQ(config_dir(with({})), "C:/Users/Ann/Tarrowvane");
    EXPECT_EQ(config_dir(with({{"APPDATA", ""}})), "Tarrowvane");  // set but empty: used as it stands
    EXPECT_EQ(cache_dir(with({{"LOCALAPPDATA", "C:/L"}})), "C:/L/Tarrowvane");
    // APPDATA does not stand in for a missing LOCALAPPDATA; the cache goes straight to the home
    // folder.
    EXPECT_EQ(cache_dir(with({{"APPDATA", "C:/R"}})), "C:/Users/Ann/Tarrowvane");
    EXPECT_EQ(home_dir(fake_env({{"HOMEDRIVE", "D:"}, {"HOMEPATH", "/Home/Ann"}})), "D:/Home/Ann");
    EXPECT_THROW(home_dir(fake_env({})), std::runtime_error);
    // The real environment gives '/' separators.
    EXPECT_EQ(config_dir().find('\\'), std::string::npos);
}

// The profile folders come from the wide environment block, whatever their characters.
TEST(AppPathsWindows, ProfileFolderOutsideTheCodePageIsReadWhole) {
    tv::test::TempDir tmp;
    const std::string roaming = tmp.path() + "/Zo\xC3\xAB \xC5\x81ukasz \xE6\x97\xA5\xE6\x9C\xAC/AppData/Roaming";
    auto wide = [](const std::string& utf8) {
        // UTF-16 needs no more units than UTF-8 has bytes, so this size is enough; the resize then
        // trims to the count returned, such as one unit for the three bytes E6 97 A5.
        std::wstring out(utf8.size(), L'\0');
        out.resize(static_cast<size_t>(::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                                             out.data(), static_cast<int>(out.size()))));
        return out;
    };
    wchar_t saved[32768];
    // The result is 0 when APPDATA is unset, and the restore below then passes nullptr, which
    // deletes the variable.
    const DWORD had = ::GetEnvironmentVariableW(L"APPDATA", saved, 32768);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", wide(roaming).c_str()));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"TV_EMPTY_VALUE", L""));
    // Results are taken while the changed variables are in place and compared only after the
    // restore.
    const std::string dir = config_dir();
    const auto empty = process_env()("TV_EMPTY_VALUE");
    const auto unset = process_env()("TV_NO_SUCH_VALUE");
    ::SetEnvironmentVariableW(L"APPDATA", had ? saved : nullptr);
    ::SetEnvironmentVariableW(L"TV_EMPTY_VALUE", nullptr);
    EXPECT_EQ(dir, roaming + "/Tarrowvane");
    EXPECT_EQ(empty, std::string());
    EXPECT_EQ(unset, std::nullopt);
    make_private_dirs(dir);
    replace_file(dir + "/tarrowvane_config.json", "{}");
    EXPECT_EQ(read_file(dir + "/tarrowvane_config.json", 10), "{}");
}

// A root that is not a drive letter (a redirected profile on a share, a "\\?\" path) is not
// a folder to create.
TEST(AppPathsWindows, PrivateFoldersBelowAnyKindOfRoot) {
    tv::test::TempDir tmp;
    // The long form below is "//?/" plus a drive path, so the temporary folder must start with a
    // drive letter.
    ASSERT_EQ(tmp.path()[1], ':') << tmp.path();
    const std::string long_form = "//?/" + tmp.path() + "/long form/Tarrowvane";
    make_private_dirs(long_form);
    EXPECT_EQ(file_kind(tmp.path() + "/long form/Tarrowvane"), FileKind::folder);
}

TEST(PathParts, WindowsAliasesOfAFileAreRefused) {
    // "console" and "COM10" only begin like device names, so they pass.
    for (const char* part : {"index.html", "app.js", ".", "..", "a.b.c", "console", "COM10"})
        EXPECT_TRUE(path_part_allowed(part)) << part;
    // A trailing dot or blank names the same file; ':' opens a data stream; '\' separates; device names.
    for (const char* part : {"index.html.", "index.html ", "index.html::$DATA", "index.html:x", "a\\..\\b", "nul",
                             "NUL.txt", "con", "con.d", "Aux.html", "com1", "LPT9.js", "a*", "a?b", "a<b", "a|b", "a\"b"})
        EXPECT_FALSE(path_part_allowed(part)) << part;
}

}  // namespace
}  // namespace tv::platform
