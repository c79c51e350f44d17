#include "platform/data_protection.h"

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

#include "platform/app_paths.h"

namespace tv::platform {
namespace {

constexpr size_t KEY_SIZE = 32;
constexpr size_t NONCE_SIZE = 12;
constexpr size_t TAG_SIZE = 16;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string errno_text(int err) { return std::system_category().message(err); }

// Reads the key file; nullopt when it does not exist. Throws on other failures or a damaged file.
std::optional<std::vector<uint8_t>> read_key_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw DataProtectionError("cannot open key file '" + path + "': " + errno_text(errno));
    }
    std::vector<uint8_t> key(KEY_SIZE + 1);
    size_t got = 0;
    while (got < key.size()) {
        ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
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
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        throw DataProtectionError("no random bytes for a new key");
    }
    std::string tmp = dir + "/.credentials.key.XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw DataProtectionError("cannot create key file in '" + dir + "': " + errno_text(errno));
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, key.data(), key.size()) && ::fsync(fd) == 0;
    int err = errno;
    OPENSSL_cleanse(key.data(), key.size());
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        ok = false;
        err = errno;
    }
    ::unlink(tmp.c_str());
    if (!ok) throw DataProtectionError("cannot write key file '" + path + "': " + errno_text(err));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace

DataProtection::DataProtection(std::string key_dir)
    : key_dir_(key_dir.empty() ? platform::data_dir() : std::move(key_dir)),
      key_path_(key_dir_ + "/" + KEY_FILE) {}

std::optional<std::vector<uint8_t>> DataProtection::key(bool create) {
    std::lock_guard lock(mutex_);
    if (key_) return key_;
    auto loaded = read_key_file(key_path_);
    if (!loaded && create) {
        create_key_file(key_dir_, key_path_);
        loaded = read_key_file(key_path_);
        if (!loaded) throw DataProtectionError("key file '" + key_path_ + "' vanished after creation");
    }
    key_ = std::move(loaded);
    return key_;
}

std::vector<uint8_t> DataProtection::seal(std::string_view plain) {
    auto k = key(true);
    std::vector<uint8_t> out(NONCE_SIZE + plain.size() + TAG_SIZE);
    if (RAND_bytes(out.data(), static_cast<int>(NONCE_SIZE)) != 1) throw DataProtectionError("no random bytes");
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k->data(), out.data()) == 1 &&
              EVP_EncryptUpdate(ctx.get(), out.data() + NONCE_SIZE, &len,
                                reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), out.data() + NONCE_SIZE + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_SIZE),
                                  out.data() + NONCE_SIZE + plain.size()) == 1;
    if (!ok) throw DataProtectionError("encryption failed");
    return out;
}

std::optional<std::string> DataProtection::open(const std::vector<uint8_t>& raw, std::string& why) {
    if (raw.size() < NONCE_SIZE + TAG_SIZE) {
        why = "damaged value";
        return std::nullopt;
    }
    std::optional<std::vector<uint8_t>> k;
    try {
        k = key(false);
    } catch (const std::exception& e) {
        why = e.what();
        return std::nullopt;
    }
    if (!k) {
        why = "no key on this account";
        return std::nullopt;
    }
    size_t ct_size = raw.size() - NONCE_SIZE - TAG_SIZE;
    std::string plain(ct_size, '\0');
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k->data(), raw.data()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &len, raw.data() + NONCE_SIZE,
                                static_cast<int>(ct_size)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_SIZE),
                                  const_cast<uint8_t*>(raw.data()) + NONCE_SIZE + ct_size) == 1;
    int final_len = 0;
    if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()) + len, &final_len) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        why = "wrong key or damaged value";
        return std::nullopt;
    }
    return plain;
}

}  // namespace tv::platform
