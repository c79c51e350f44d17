// Where the updater keeps its downloads on Windows, and what it names them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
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

TEST(UpdateDir, LocalAppDataElseTheProfileFolder) {
    tv::test::TempDir tmp;
    const std::string home = tmp.path() + "/home";
    auto env = env_of({{"USERPROFILE", home}, {"APPDATA", tmp.path() + "/roaming"},
                       {"LOCALAPPDATA", tmp.path() + "/local"}});
    std::string dir = get_update_dir(env);
    EXPECT_EQ(dir, tmp.path() + "/local/Tarrowvane/updates");
    EXPECT_EQ(get_update_dir(env), dir);
    EXPECT_TRUE(std::filesystem::is_directory(dir));

    // Downloads never roam: APPDATA alone does not count, the profile folder does.
    EXPECT_EQ(get_update_dir(env_of({{"USERPROFILE", home}, {"APPDATA", tmp.path() + "/roaming"}})),
              home + "/Tarrowvane/updates");
    EXPECT_TRUE(std::filesystem::is_directory(home + "/Tarrowvane/updates"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/roaming"));
    // A file in the way reaches the caller.
    std::fclose(std::fopen(tmp.file("blocked").c_str(), "wb"));
    EXPECT_THROW(get_update_dir(env_of({{"USERPROFILE", home}, {"LOCALAPPDATA", tmp.path() + "/blocked"}})),
                 std::system_error);
    EXPECT_THROW(get_update_dir(env_of({})), std::runtime_error);  // no folder to be had at all
}

TEST(InstallerFileName, WindowsInstallerIsAnExe) {
    EXPECT_EQ(installer_file_name("3.5.1"), "Tarrowvane-Setup-3.5.1.exe");
}

}  // namespace
}  // namespace tv::update
