// SHA-256 of a file, from the system's cryptography (OpenSSL on Linux, BCrypt on Windows).
#pragma once

#include <string>

namespace tv::platform {

// Lower-case hex digest of the file's bytes. Throws std::system_error when it cannot be read and
// std::runtime_error when the digest is unavailable.
std::string sha256_file_hex(const std::string& path);

}  // namespace tv::platform
