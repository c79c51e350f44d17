// A local HTTPS server for the updater tests (https_server.py) with a certificate from a test
// certificate authority made at start with openssl. One per test executable.
#pragma once

#include <memory>
#include <string>

#include "support/support.h"

namespace tv::test {

class TlsServer {
public:
    // Makes the authority and the server certificate (IP 127.0.0.1) and starts the server.
    // Throws std::runtime_error when a step fails.
    TlsServer();

    // https://127.0.0.1:PORT + path
    std::string url(const std::string& path) const;
    // The test authority's certificate: the updater's test-only trust setting.
    const std::string& ca_file() const { return ca_file_; }
    // Puts a file where /files/NAME, /chunked/NAME, ... serve it.
    void put(const std::string& name, const std::string& bytes) const;

private:
    TempDir dir_;
    std::string ca_file_;
    std::string root_;
    int port_ = 0;
    std::unique_ptr<Child> child_;
};

// The executable's server, started on first use.
TlsServer& tls_server();

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& bytes);

}  // namespace tv::test
