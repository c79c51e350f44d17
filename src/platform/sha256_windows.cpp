#include "platform/sha256.h"

#include <stdexcept>
#include <system_error>
#include <vector>

#include <windows.h>
#include <bcrypt.h>

#include "platform/utf16_windows.h"

namespace tv::platform {

std::string sha256_file_hex(const std::string& path) {
    HANDLE file = ::CreateFileW(win::wide_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw win::system_error(::GetLastError(), "cannot open '" + path + "'");
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    struct Cleanup {
        HANDLE& file;
        BCRYPT_ALG_HANDLE& alg;
        BCRYPT_HASH_HANDLE& hash;
        ~Cleanup() {
            if (hash) ::BCryptDestroyHash(hash);
            if (alg) ::BCryptCloseAlgorithmProvider(alg, 0);
            ::CloseHandle(file);
        }
    } cleanup{file, alg, hash};
    // An opened provider, not the pseudo-handles mingw-w64 10 lacks.
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0)))
        throw std::runtime_error("SHA-256 unavailable");
    std::vector<unsigned char> buf(65536);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
            throw win::system_error(::GetLastError(),
                                    "cannot read '" + path + "'");
        if (got == 0) break;
        if (!BCRYPT_SUCCESS(::BCryptHashData(hash, buf.data(), got, 0))) throw std::runtime_error("SHA-256 failed");
    }
    unsigned char digest[32];
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof digest, 0))) throw std::runtime_error("SHA-256 failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

}  // namespace tv::platform
