// Per-user protection of credentials kept in the settings file (stream keys).
//
// Stored form: "enc:v1:" + Base64(nonce[12] | ciphertext | tag[16]), AES-256-GCM under a random
// 256-bit key kept in the user's data folder (file mode 0600), created on first protect.
// Text without the prefix is a plain key from an older file or typed in by hand: it is read as
// it is and protected at the next write.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tv::control {

// The key could not be created or read, or encryption failed.
class DataProtectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DataProtection {
public:
    static constexpr std::string_view PREFIX = "enc:v1:";
    static constexpr const char* KEY_FILE = "credentials.key";

    // `key_dir` holds the key file; empty means the user's data folder ($XDG_DATA_HOME/Tarrowvane).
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
    // The key, read (and, when `create`, made) once and then kept; nullopt when absent.
    std::optional<std::vector<uint8_t>> key(bool create);

    std::string key_dir_;
    std::string key_path_;
    std::mutex mutex_;
    std::optional<std::vector<uint8_t>> key_;
};

// Standard Base64 with padding.
std::string base64_encode(const uint8_t* data, size_t size);
// Strict decode; nullopt on any character outside the alphabet or bad padding.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace tv::control
