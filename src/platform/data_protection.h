// Per-user protection of credentials kept in the settings file (stream keys).
//
// Stored form: "enc:v1:" + Base64 of a sealed blob. Linux seals with AES-256-GCM
// (nonce[12] | ciphertext | tag[16]) under a random 256-bit key kept in the user's data folder
// (file mode 0600, created on first protect); Windows seals with the Data Protection API in the
// current user's scope. Text without the prefix is a plain key from an older file or typed in by
// hand: it is read as it is and protected at the next write.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tv::platform {

// The key could not be created or read, or encryption failed.
class DataProtectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DataProtection {
public:
    static constexpr std::string_view PREFIX = "enc:v1:";
    static constexpr const char* KEY_FILE = "credentials.key";

    // `key_dir` holds the key file on Linux; empty means the user's data folder
    // ($XDG_DATA_HOME/Tarrowvane). Windows keeps no key file and ignores it.
    explicit DataProtection(std::string key_dir = {});

    // The stored form of `plain`; the empty text stays empty. Creates the key on first use.
    // Throws DataProtectionError when the key cannot be had or encryption fails.
    std::string protect(std::string_view plain);

    // The plain key of a stored value: unprefixed text is returned unchanged; a prefixed value
    // that cannot be decrypted (lost key, another user's file, damaged text) is no key: the empty
    // text, with a warning. Never throws for bad input.
    std::string unprotect(std::string_view stored);

    // Whether `stored` carries the protected-form prefix.
    static bool is_protected(std::string_view stored);

    const std::string& key_path() const { return key_path_; }

private:
    // The system's half: seal throws DataProtectionError; open gives nullopt and the reason.
    std::vector<uint8_t> seal(std::string_view plain);
    std::optional<std::string> open(const std::vector<uint8_t>& sealed, std::string& why);

    // The key, read (and, when `create`, made) once and then kept; nullopt when absent.
    std::optional<std::vector<uint8_t>> key(bool create);

    std::string key_dir_;
    std::string key_path_;
    std::mutex mutex_;
    std::optional<std::vector<uint8_t>> key_;
};

}  // namespace tv::platform
