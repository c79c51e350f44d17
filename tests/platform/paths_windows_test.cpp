#include <gtest/gtest.h>

#include <map>

#include "platform/app_paths.h"
#include "platform/file_paths.h"
#include "support/fake_env.h"

namespace tv::platform {
namespace {

using test::fake_env;

TEST(AppPathsWindows, ProfileFoldersFromTheEnvironmentElseHome) {
    const std::map<std::string, std::string> home{{"USERPROFILE", "C:/Users/Ann"}};
    auto with = [&](std::map<std::string, std::string> more) {
        more.insert(home.begin(), home.end());
        return fake_env(more);
    };
    EXPECT_EQ(config_dir(with({{"APPDATA", "C:/Users/Ann/AppData/Roaming"}})), "C:/Users/Ann/AppData/Roaming/Tarrowvane");
    EXPECT_EQ(config_dir(with({{"APPDATA", "C:/R/"}})), "C:/R/Tarrowvane");
    EXPECT_EQ(config_dir(with({})), "C:/Users/Ann/Tarrowvane");
    EXPECT_EQ(config_dir(with({{"APPDATA", ""}})), "Tarrowvane");  // set but empty: used as it stands
    EXPECT_EQ(cache_dir(with({{"LOCALAPPDATA", "C:/L"}})), "C:/L/Tarrowvane");
    EXPECT_EQ(cache_dir(with({{"APPDATA", "C:/R"}})), "C:/Users/Ann/Tarrowvane");
    EXPECT_EQ(home_dir(fake_env({{"HOMEDRIVE", "D:"}, {"HOMEPATH", "/Home/Ann"}})), "D:/Home/Ann");
    EXPECT_THROW(home_dir(fake_env({})), std::runtime_error);
    // The real environment gives '/' separators.
    EXPECT_EQ(config_dir().find('\\'), std::string::npos);
}

TEST(PathParts, WindowsAliasesOfAFileAreRefused) {
    for (const char* part : {"index.html", "app.js", ".", "..", "a.b.c", "console", "COM10"})
        EXPECT_TRUE(path_part_allowed(part)) << part;
    // A trailing dot or blank names the same file; ':' opens a data stream; '\' separates; device names.
    for (const char* part : {"index.html.", "index.html ", "index.html::$DATA", "index.html:x", "a\\..\\b", "nul",
                             "NUL.txt", "con", "con.d", "Aux.html", "com1", "LPT9.js", "a*", "a?b", "a<b", "a|b", "a\"b"})
        EXPECT_FALSE(path_part_allowed(part)) << part;
}

}  // namespace
}  // namespace tv::platform
