/*
 * Checks where the application keeps its files and how it creates those folders. The path
 * functions take their variables from a map wrapped by fake_env, so the expected paths do not
 * depend on the machine's own environment. The folder test works on the real file system inside a
 * temporary directory and reads the modes back with stat.
 */
#include <gtest/gtest.h>

#include <map>
#include <system_error>

#include <sys/stat.h>

#include "platform/app_paths.h"
#include "support/support.h"
#include "support/fake_env.h"

namespace tv::platform {
namespace {

using test::fake_env;

TEST(AppPaths, XdgVariablesCountOnlyAsAbsolutePaths) {
    struct Case {
        const char* xdg;  // nullptr: unset
        const char* expected;
    };
    const Case cases[] = {
        {"/srv/cfg", "/srv/cfg/Tarrowvane"},
        {"/srv/cfg/", "/srv/cfg/Tarrowvane"},
        {nullptr, "/home/ann/.config/Tarrowvane"},
        {"", "/home/ann/.config/Tarrowvane"},          // empty: ignored, never the current folder
        {"relative/cfg", "/home/ann/.config/Tarrowvane"},  // relative: ignored
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> vars{{"HOME", "/home/ann"}};
        // A null xdg leaves the variable out of the map altogether, which keeps "unset" and "set
        // but empty" as two separate cases.
        if (c.xdg) vars["XDG_CONFIG_HOME"] = c.xdg;
        EXPECT_EQ(config_dir(fake_env(vars)), c.expected) << (c.xdg ? c.xdg : "(unset)");
    }
    auto env = fake_env({{"HOME", "/home/ann"}});
    EXPECT_EQ(data_dir(env), "/home/ann/.local/share/Tarrowvane");
    EXPECT_EQ(cache_dir(env), "/home/ann/.cache/Tarrowvane");
    auto set = fake_env({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}});
    EXPECT_EQ(data_dir(set), "/d/Tarrowvane");
    EXPECT_EQ(cache_dir(set), "/c/Tarrowvane");
}

TEST(AppPaths, HomeFallsBackToThePasswordDatabase) {
    // The account's home differs between machines, so no fixed path is expected, just an absolute
    // one. An empty HOME must then give the same answer as a missing one.
    std::string from_db = home_dir(fake_env({}));
    ASSERT_FALSE(from_db.empty());
    EXPECT_EQ(from_db[0], '/');
    EXPECT_EQ(home_dir(fake_env({{"HOME", ""}})), from_db);
}

TEST(AppPaths, MakePrivateDirsCreatesEveryLevelPrivate) {
    tv::test::TempDir tmp;
    std::string deep = tmp.path() + "/a/b/Tarrowvane";
    make_private_dirs(deep);
    make_private_dirs(deep);  // existing is fine
    // Checks the parents as well as the last folder, since all three were made by the call.
    for (const std::string& p : {tmp.path() + "/a", tmp.path() + "/a/b", deep}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask drops the file type bits, leaving the permissions to compare.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    // A plain file where a folder must go.
    FILE* f = std::fopen((tmp.path() + "/file").c_str(), "w");
    std::fclose(f);
    // The two cases differ: first the target itself is a plain file, then one of its parents is.
    EXPECT_THROW(make_private_dirs(tmp.path() + "/file"), std::system_error);
    EXPECT_THROW(make_private_dirs(tmp.path() + "/file/sub"), std::system_error);
}

}  // namespace
}  // namespace tv::platform
