/*
 * Encrypts short secrets for storage as text and turns them back, using AES-256-GCM and a random
 * key kept in a file of its own. Protecting a text loads the key, creating the file on first need,
 * and yields a prefix followed by the base64 of nonce, ciphertext and tag. Unprotecting takes that
 * apart again, but never creates a key. The two directions fail differently: protecting throws,
 * while unprotecting logs a warning and returns an empty text. The loaded key is cached in the
 * object under a mutex, so the file is normally read once.
 */
#include "control/data_protection.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/log.h"
#include "platform/app_paths.h"

namespace tv::control {
namespace {

// AES-256 takes a 32-byte key. The nonce and tag sizes are also the offsets at which unprotect()
// cuts a stored value apart, so changing either makes values already stored unreadable.
constexpr size_t KEY_SIZE = 32;
constexpr size_t NONCE_SIZE = 12;
constexpr size_t TAG_SIZE = 16;
// A stream key is short; anything far larger than this is not one of ours.
constexpr size_t MAX_STORED_SIZE = 64 * 1024;

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Lets Ctx free the cipher context on every way out, including the throws and early returns.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string errno_text(int err) { return std::system_category().message(err); }

// Reads the key file; nullopt when it does not exist. Throws on other failures or a damaged file.
std::optional<std::vector<uint8_t>> read_key_file(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link at this path an error. That ends in the throw below and is
    // not mistaken for a missing file, which would lead to a new key being made.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw DataProtectionError("cannot open key file '" + path + "': " + errno_text(errno));
    }
    // One byte more than a key, so a file that is too long shows up: 33 bytes read is not
    // KEY_SIZE, just as 31 is not.
    std::vector<uint8_t> key(KEY_SIZE + 1);
    size_t got = 0;
    while (got < key.size()) {
        ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close() may overwrite errno.
            int err = errno;
            ::close(fd);
            throw DataProtectionError("cannot read key file '" + path + "': " + errno_text(err));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != KEY_SIZE) throw DataProtectionError("key file '" + path + "' is damaged");
    key.resize(KEY_SIZE);
    return key;
}

// write() may take only part of the data, so the loop goes on from where it stopped. On false,
// part of the data may already be in the file.
bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Makes a new key file. Written under a temporary name and linked into place, so a reader
// never sees a partial key and two writers racing end up sharing the first one linked.
void create_key_file(const std::string& dir, const std::string& path) {
    platform::make_private_dirs(dir);
    std::array<uint8_t, KEY_SIZE> key{};
    // Drawn before the temporary file exists, so a failure here leaves nothing to clean up.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        throw DataProtectionError("no random bytes for a new key");
    }
    // mkostemp replaces the X's in place, so `tmp` then holds the real name for link() and
    // unlink(). The file is in the target folder because a hard link cannot cross file systems.
    std::string tmp = dir + "/.credentials.key.XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw DataProtectionError("cannot create key file in '" + dir + "': " + errno_text(errno));
    // The key is flushed to disk before it gets its final name, so that name cannot lead to an
    // incomplete key after a crash.
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, key.data(), key.size()) && ::fsync(fd) == 0;
    int err = errno;
    OPENSSL_cleanse(key.data(), key.size());
    // A failing close() counts only if all went well before it; otherwise the first error is the
    // one reported.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // EEXIST means another writer linked its key first. That is a success: this key is discarded,
    // and key() reads the file again to get the one that won.
    if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        ok = false;
        err = errno;
    }
    ::unlink(tmp.c_str());
    if (!ok) throw DataProtectionError("cannot write key file '" + path + "': " + errno_text(err));
    // Syncing the folder makes the new name itself last through a power loss. It is a best effort:
    // a failure here is not reported.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace

// Three bytes become four characters, and a shorter rest is padded with '='. The single byte 0x4D
// gives v = 0x4D0000, whose top two groups are 19 and 16, hence "TQ==".
std::string base64_encode(const uint8_t* data, size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < size; i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += B64[(v >> 18) & 63];
        out += B64[(v >> 12) & 63];
        out += B64[(v >> 6) & 63];
        out += B64[v & 63];
    }
    if (i < size) {
        uint32_t v = uint32_t(data[i]) << 16;
        if (i + 1 < size) v |= uint32_t(data[i + 1]) << 8;
        out += B64[(v >> 18) & 63];
        out += B64[(v >> 12) & 63];
        out += i + 1 < size ? B64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Accepts only whole groups of four, with '=' at the very end; anything else, white space
// included, gives nullopt. An empty text gives an empty vector. "TQ==" has pad 2, so v is 0x4D0000
// and only its top byte, 0x4D, is kept.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j) {
            int d = 0;
            if (j >= 4 - static_cast<size_t>(pad)) {
                d = 0;
            } else {
                d = value(text[i + j]);
                if (d < 0) return std::nullopt;
            }
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// key_path_ is built from key_dir_ and not from the parameter, which may have been moved from by
// then. The key file is not opened until a key is needed.
DataProtection::DataProtection(std::string key_dir)
    : key_dir_(key_dir.empty() ? platform::data_dir() : std::move(key_dir)),
      key_path_(key_dir_ + "/" + KEY_FILE) {}

// substr() shortens its count to the text's length, so a text shorter than the prefix compares
// unequal instead of throwing.
bool DataProtection::is_protected(std::string_view stored) { return stored.substr(0, PREFIX.size()) == PREFIX; }

// The lock is held through reading and creating, so threads sharing this object cannot each make a
// key. A missing file is not remembered: key_ stays empty and the next call looks again.
std::optional<std::vector<uint8_t>> DataProtection::key(bool create) {
    std::lock_guard lock(mutex_);
    if (key_) return key_;
    auto loaded = read_key_file(key_path_);
    if (!loaded && create) {
        create_key_file(key_dir_, key_path_);
        // Read back instead of using the bytes just made, since another process may have linked
        // its key first.
        loaded = read_key_file(key_path_);
        if (!loaded) throw DataProtectionError("key file '" + key_path_ + "' vanished after creation");
    }
    key_ = std::move(loaded);
    return key_;
}

std::string DataProtection::protect(std::string_view plain) {
    // An empty text stays empty, without a prefix and without causing a key file to be made.
    if (plain.empty()) return {};
    if (plain.size() > MAX_STORED_SIZE) throw DataProtectionError("key text too long to protect");
    auto k = key(true);
    // Layout is nonce, ciphertext, tag. A 5-byte text takes 12 + 5 + 16 = 33 bytes, which is 44
    // base64 characters after the prefix.
    std::vector<uint8_t> out(NONCE_SIZE + plain.size() + TAG_SIZE);
    // Each call needs a fresh nonce, as GCM loses its protection when one repeats under the same
    // key. Equal texts therefore give different stored values.
    if (RAND_bytes(out.data(), static_cast<int>(NONCE_SIZE)) != 1) throw DataProtectionError("no random bytes");
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The order matters: the nonce length is set before the key and nonce are given, and the tag
    // can be fetched only after the final step.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k->data(), out.data()) == 1 &&
              EVP_EncryptUpdate(ctx.get(), out.data() + NONCE_SIZE, &len,
                                reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), out.data() + NONCE_SIZE + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_SIZE),
                                  out.data() + NONCE_SIZE + plain.size()) == 1;
    if (!ok) throw DataProtectionError("encryption failed");
    return std::string(PREFIX) + base64_encode(out.data(), out.size());
}

std::string DataProtection::unprotect(std::string_view stored) {
    // A value without the prefix is taken as plain text and returned unchanged.
    if (!is_protected(stored)) return std::string(stored);
    auto fail = [](const std::string& why) {
        tv::log::get("server")->warn("Could not decrypt a stored stream key ({}); it is treated as not set", why);
        return std::string();
    };
    std::string_view body = stored.substr(PREFIX.size());
    if (body.size() > MAX_STORED_SIZE) return fail("value too long");
    auto raw = base64_decode(body);
    if (!raw || raw->size() < NONCE_SIZE + TAG_SIZE) return fail("damaged value");
    std::optional<std::vector<uint8_t>> k;
    try {
        // Asks without creating, since a new key could not open an old value. An unreadable or
        // damaged key file throws, and the catch turns that into a value that is not set.
        k = key(false);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!k) return fail("no key on this account");
    // Cannot wrap below zero, because the check above requires at least 28 bytes. A 33-byte value
    // leaves 5.
    size_t ct_size = raw->size() - NONCE_SIZE - TAG_SIZE;
    std::string plain(ct_size, '\0');
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k->data(), raw->data()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &len, raw->data() + NONCE_SIZE,
                                static_cast<int>(ct_size)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_SIZE),
                                  raw->data() + NONCE_SIZE + ct_size) == 1;
    int final_len = 0;
    // The tag is compared only here. Until this succeeds the decrypted bytes are unverified, so on
    // failure they are wiped and not returned.
    if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()) + len, &final_len) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail("wrong key or damaged value");
    }
    return plain;
}

}  // namespace tv::control
