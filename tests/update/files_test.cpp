#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <system_error>

#include <sys/stat.h>

#include "update/updater.h"
#include "support/support.h"

namespace tv::update {
namespace {

void write(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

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
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Without the variable: below the home folder.
    EXPECT_EQ(get_update_dir(env_of({{"HOME", tmp.path() + "/home"}})),
              tmp.path() + "/home/.cache/Tarrowvane/updates");
    // A file in the way reaches the caller.
    write(tmp.path() + "/blocked", "x");
    EXPECT_THROW(get_update_dir(env_of({{"HOME", "/nowhere"}, {"XDG_CACHE_HOME", tmp.path() + "/blocked"}})),
                 std::system_error);
}

TEST(InstallerFileName, PlainVersionsOnly) {
    EXPECT_EQ(installer_file_name("3.5.1"), "Tarrowvane-Setup-3.5.1.run");
    for (const char* bad : {"../../.bashrc", "3.5.1/../../x", "", "3.6.0-beta", " 3.6.0"}) {
        try {
            installer_file_name(bad);
            ADD_FAILURE() << bad;
        } catch (const DownloadError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Download error: ", 0), 0u) << e.what();
        }
    }
}

TEST(VerifySha256, DigestComparedInLowerCaseOnly) {
    tv::test::TempDir tmp;
    const std::string path = tmp.file("abc");
    write(path, "abc");
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(verify_sha256(path, digest));
    EXPECT_TRUE(verify_sha256(path, upper));
    EXPECT_FALSE(verify_sha256(path, digest + " "));
    EXPECT_FALSE(verify_sha256(path, " " + digest));
    EXPECT_FALSE(verify_sha256(path, std::string(64, '0')));

    // Larger than one read, to cover the piecewise digest.
    std::string big(3 * CHUNK_SIZE + 17, 'q');
    write(path, big);
    EXPECT_TRUE(verify_sha256(path, "fbba1f6d05bbbf0b592c089f93a12a11f6e1615ca87c059bcb3ce7e0e89bedce"));
    EXPECT_THROW(verify_sha256(tmp.file("missing"), digest), std::system_error);
}

TEST(Cleanup, IgnoresEveryFailure) {
    tv::test::TempDir tmp;
    write(tmp.file("f"), "x");
    _cleanup(tmp.file("f"));
    EXPECT_EQ(::access(tmp.file("f").c_str(), F_OK), -1);
    _cleanup(tmp.file("f"));
    _cleanup(tmp.path());  // a folder: not removed, no failure
    _cleanup("");
}

}  // namespace
}  // namespace tv::update
