// The update installation on Windows, under wine: the flow wired to the real updater (WinHTTP,
// BCrypt, the installer launch) against the HTTPS test server on the Linux side. A verified
// download is recorded and started with the three switches, then the program quits; a mismatched
// one is deleted and its message is what the tray shows. scripts/test-windows-desktop.sh starts
// the server and sets TV_TEST_HTTPS, TV_TEST_ROOT (its files) and TV_TEST_CA (its authority).
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/constants.h"
#include "desktop/update_wiring.h"
#include "desktop/windows_support.h"
#include "platform/https_get.h"
#include "update/update_notice.h"
#include "support/support.h"

namespace tv::desktop {
namespace {

namespace fs = std::filesystem;

fs::path u8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string sha256_hex(const std::string& bytes) {
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    BYTE digest[32] = {};
    DWORD len = sizeof digest;
    ::CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT);
    ::CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash);
    ::CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), 0);
    ::CryptGetHashParam(hash, HP_HASHVAL, digest, &len, 0);
    ::CryptDestroyHash(hash);
    ::CryptReleaseContext(prov, 0);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (BYTE b : digest) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

// The prefix trusts the test authority, as a user's machine trusts a public one.
bool trust_test_authority(const std::string& pem_path) {
    const std::string pem = test::read_file(pem_path);
    DWORD size = 0;
    if (pem.empty() || !::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                                               nullptr))
        return false;
    std::string der(size, '\0');
    ::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &size,
                           nullptr, nullptr);
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store) return false;
    bool ok = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                 size, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    ::CertCloseStore(store, 0);
    return ok;
}

struct UpdateFixture : ::testing::Test {
    test::TempDir home;
    const std::string server = std::getenv("TV_TEST_HTTPS") ? std::getenv("TV_TEST_HTTPS") : "";
    const std::string root = test::win::path_from_env("TV_TEST_ROOT");
    DesktopConfig config{home.path() + "/Roaming/Tarrowvane"};
    std::vector<std::string> messages;
    int quits = 0;
    std::string updates;

    void SetUp() override {
        if (server.empty() || root.empty()) GTEST_SKIP() << "run by scripts/test-windows-desktop.sh";
        static const bool trusted = trust_test_authority(test::win::path_from_env("TV_TEST_CA"));
        ASSERT_TRUE(trusted);
        // The update folder is read from the process's environment block.
        ::SetEnvironmentVariableW(L"LOCALAPPDATA", test::win::wide(home.path() + "/Local").c_str());
        updates = home.path() + "/Local/Tarrowvane/updates";
    }

    std::string name() const { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

    void put(const std::string& file, const std::string& bytes) {
        std::ofstream out(u8(root + "/" + file), std::ios::binary);
        out << bytes;
        out.close();
        ASSERT_TRUE(out) << "cannot write " << root << "/" << file;
    }
    // The flow's manifest check, again while the server does not offer (it runs on the Linux
    // side of the machine); the first miss is printed with its reason.
    bool offered(UpdateFlow& flow) const {
        bool missed = false;
        return test::win::eventually(10, [&] {
            flow.check_manifest();
            if (flow.offer()) return true;
            if (!missed) std::printf("manifest not offered yet: %s\n", manifest_failure().c_str());
            missed = true;
            return false;
        });
    }
    // Why the manifest was not offered: the updater keeps the reason to its debug log.
    std::string manifest_failure() const {
        const std::string url = server + "/files/" + name() + ".json";
        try {
            std::string body;
            platform::https_get(url, {}, {}, [&](const char* data, size_t size) { body.append(data, size); });
            return url + " answers: " + body;
        } catch (const std::exception& e) {
            return url + ": " + e.what();
        }
    }
    // This test's manifest offers 3.6.1 with `installer` at `digest`; the program runs hidden from
    // `folder`.
    std::shared_ptr<UpdateFlow> publish(const std::string& installer, const std::string& digest,
                                        const std::string& folder = {}) {
        put(name() + ".json", "{\"version\": \"3.6.1\", \"installer_url\": \"" + server + installer +
                                  "\", \"sha256\": \"" + digest + "\", \"release_notes\": \"Faster\"}");
        UpdateHooks hooks;
        hooks.announce = [](std::shared_ptr<const PendingUpdate>) { return true; };
        hooks.has_controller = [] { return true; };
        // What the tray shows for a failure.
        hooks.show_error = [this](const char* script) { messages.push_back(update_error_message(script)); };
        hooks.quit = [this] { ++quits; };
        return std::make_shared<UpdateFlow>(
            updater_ops(update::RequestOptions{}, server + "/files/" + name() + ".json", {folder, true}), hooks, config);
    }
    std::string recorded_attempt() const { return test::read_file(config.path()); }
};

TEST_F(UpdateFixture, AVerifiedInstallerIsRecordedStartedWithTheSwitchesAndTheProgramQuits) {
    const std::string installer = test::read_file(test::win::own_folder() + "/installer_stand_in.exe");
    ASSERT_FALSE(installer.empty());
    put("setup-ok.exe", installer);
    // The installation goes to the running program's folder, whatever its name holds; it is
    // offered only while that folder takes new files (a copy elsewhere: one that is gone).
    const std::string folder = "C:/Users/Zo\xC3\xAB \xC5\x81ukasz/Apps/Tarrowvane \xE6\x97\xA5";
    fs::create_directories(u8(folder));
    auto flow = publish("/files/setup-ok.exe", sha256_hex(installer), folder);
    ASSERT_TRUE(offered(*flow)) << manifest_failure();
    auto elsewhere = publish("/files/setup-ok.exe", sha256_hex(installer), folder + "/gone");
    elsewhere->check_manifest();
    EXPECT_FALSE(elsewhere->offer());
    auto offer = flow->offer();
    flow->download_and_install(*offer);

    const std::string path = updates + "/Tarrowvane-Setup-3.6.1.exe";
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(quits, 1);
    EXPECT_NE(recorded_attempt().find("\"last_update_attempt\": \"3.6.1\""), std::string::npos);
    EXPECT_TRUE(test::win::eventually(20, [&] { return fs::exists(u8(path + ".args")); }));
    // "/D=" comes last and unquoted, as NSIS reads it; "/MINIMIZED" keeps the restarted program hidden.
    const std::string line = "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /MINIMIZED "
                             "/D=C:\\Users\\Zo\xC3\xAB \xC5\x81ukasz\\Apps\\Tarrowvane \xE6\x97\xA5";
    EXPECT_TRUE(test::win::eventually(5, [&] { return test::read_file(path + ".args") == line; }))
        << test::read_file(path + ".args");
}

TEST_F(UpdateFixture, AFailedDownloadIsDeletedAnnouncedAndNothingStarts) {
    put("setup-bad.exe", "not the published installer");
    const struct {
        std::string url;
        std::string message;
    } cases[] = {
        {"/files/setup-bad.exe", "Echec de verification \xE2\x80\x94 le fichier a ete supprime."},
        {"/status/404", "Le telechargement a echoue. Verifie ta connexion."},
    };
    for (const auto& c : cases) {
        messages.clear();
        auto flow = publish(c.url, std::string(64, 'a'));
        ASSERT_TRUE(offered(*flow)) << manifest_failure();
        flow->download_and_install(*flow->offer());
        EXPECT_EQ(messages, std::vector<std::string>{c.message}) << c.url;
        EXPECT_EQ(quits, 0);
        EXPECT_EQ(recorded_attempt().find("last_update_attempt"), std::string::npos);
        // Nothing of the download is left in the update folder.
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(u8(updates), ec)) << c.url;
    }
}

}  // namespace
}  // namespace tv::desktop
