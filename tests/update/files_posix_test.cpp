// Where the updater keeps its downloads on Linux, and what it names them.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <system_error>

#include "support/support.h"
#include "update/updater.h"

namespace tv::update {
namespace {

platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& n) -> std::optional<std::string> {
        auto it = vars.find(n);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(UpdateDir, CacheFolderCreatedPrivateAndStable) {
    tv::test::TempDir tmp;
    auto env = env_of({{"HOME", tmp.path() + "/home"}, {"XDG_CACHE_HOME", tmp.path() + "/cache"}});
    std::string dir = get_update_dir(env);
    EXPECT_EQ(dir, tmp.path() + "/cache/Tarrowvane/updates");
    EXPECT_EQ(get_update_dir(env), dir);
    EXPECT_EQ(tv::test::posix_mode(dir), 0700u);

    // Without the variable: below the home folder.
    EXPECT_EQ(get_update_dir(env_of({{"HOME", tmp.path() + "/home"}})),
              tmp.path() + "/home/.cache/Tarrowvane/updates");
    // A file in the way reaches the caller.
    std::fclose(std::fopen(tmp.file("blocked").c_str(), "wb"));
    EXPECT_THROW(get_update_dir(env_of({{"HOME", "/nowhere"}, {"XDG_CACHE_HOME", tmp.path() + "/blocked"}})),
                 std::system_error);
}

TEST(InstallerFileName, LinuxInstallerRuns) {
    EXPECT_EQ(installer_file_name("3.5.1"), "Tarrowvane-Setup-3.5.1.run");
}

}  // namespace
}  // namespace tv::update
