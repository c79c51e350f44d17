/*
 * Covers the base64 codec and the protection of stored stream keys built around it. DataProtection
 * works from a key file in the folder it is given: protect yields a text starting with "enc:v1:",
 * and unprotect turns it back only with the same key file. Text without that prefix passes through
 * unprotect as it is, while protected text that cannot be decrypted gives an empty string and a
 * logged warning.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/log.h"
#include "common/base64.h"
#include "platform/data_protection.h"
#include "support/support.h"

namespace tv::platform {
namespace {

TEST(Base64, RfcVectorsAndStrictDecoding) {
    // The last vector has an explicit length because it ends in a zero byte. Its bits split into
    // 62, 63, 60 and 0, so it covers both '+' and '/'.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\xFB\xFF\x00", 3), "+/8A"}};
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), encoded);
        auto back = base64_decode(encoded);
        ASSERT_TRUE(back) << encoded;
        EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    }
    // In turn: a length that is no multiple of four, data after padding, too much padding, a
    // foreign character, padding in the middle, and a space.
    for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm 9"}) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
}

// Members are initialised in order of declaration: key_dir needs tmp, and dp needs key_dir.
struct ProtectionFixture : ::testing::Test {
    tv::test::TempDir tmp;
    std::string key_dir = tmp.path() + "/share/Tarrowvane";
    DataProtection dp{key_dir};
};

TEST_F(ProtectionFixture, RoundTripWithAFreshNonceAndAPrivateKeyFile) {
    const std::string key = "live_123456789_abcdefGHIJ\xC3\xA9";
    std::string a = dp.protect(key);
    std::string b = dp.protect(key);
    EXPECT_TRUE(DataProtection::is_protected(a));
    EXPECT_EQ(a.rfind("enc:v1:", 0), 0u);
    // The same key protected twice must give different texts, and both must still decrypt.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find("live_123"), std::string::npos);
    EXPECT_EQ(dp.unprotect(a), key);
    EXPECT_EQ(dp.unprotect(b), key);

    struct stat st {};
    ASSERT_EQ(::stat(dp.key_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    // Another object on the same folder (a later run) reads the same key.
    DataProtection later(key_dir);
    EXPECT_EQ(later.unprotect(a), key);
    // An empty key stays empty and does not become a protected text.
    EXPECT_EQ(dp.protect(""), "");
}

TEST_F(ProtectionFixture, PlainTextIsAKeyUndecryptableTextIsNoKey) {
    EXPECT_EQ(dp.unprotect("typed_by_hand"), "typed_by_hand");
    EXPECT_EQ(dp.unprotect(""), "");

    std::string good = dp.protect("secret_key_value");
    std::string tampered = good;
    // Swaps one character for a different one, whatever it was. Base64 ends in at most two '=', so
    // the third from the end is data and the text still decodes.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    tv::test::TempDir other_home;
    DataProtection other_user(other_home.path());  // no key there
    // Uses a subfolder, so the key that protect creates for it does not land in other_user's
    // folder, which must stay without one for the last check.
    DataProtection other_key(other_home.path() + "/k");
    other_key.protect("x");                         // a different key

    struct Case {
        const char* what;
        DataProtection* p;
        std::string stored;
    };
    Case cases[] = {
        {"tampered", &dp, tampered},
        {"not base64", &dp, "enc:v1:***"},
        {"too short", &dp, "enc:v1:AAAA"},
        {"no key on this account", &other_user, good},
        {"another key", &other_key, good},
    };
    for (auto& c : cases) {
        // A new capture for each case, so a warning from the previous one cannot satisfy this
        // check.
        tv::log::Capture cap;
        EXPECT_EQ(c.p->unprotect(c.stored), "") << c.what;
        EXPECT_TRUE(cap.contains("WARNING - Could not decrypt a stored stream key")) << c.what;
        EXPECT_FALSE(cap.contains("secret_key_value"));
    }
    // Unprotecting never creates a key.
    EXPECT_EQ(tv::test::read_file(other_home.path() + "/credentials.key"), "");
}

}  // namespace
}  // namespace tv::platform
