#include "update/tls_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>

namespace tv::test {
namespace {

void run(const std::vector<std::string>& argv, const std::string& log) {
    Child c(argv, log);
    if (c.wait(60) != 0) throw std::runtime_error("'" + argv[0] + " " + argv[1] + "' failed: " + read_file(log));
}

void write(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

}  // namespace

TlsServer::TlsServer() {
    const std::string d = dir_.path();
    const std::string log = d + "/openssl.log";
    ca_file_ = d + "/ca.pem";
    root_ = d + "/root";
    std::filesystem::create_directories(root_);
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", d + "/ca.key", "-out", ca_file_, "-days", "2", "-subj", "/CN=Tarrowvane Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        log);
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"},
        log);
    // The address as a DNS name too: wine's certificate check matches DNS names only (OpenSSL
    // and Windows itself match the IP entry).
    write(d + "/ext.cnf",
          "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
          "extendedKeyUsage=serverAuth\n");
    run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", ca_file_, "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/ext.cnf"},
        log);
    // The server binds a free port itself and names it: a port picked here could be taken by
    // another program on a busy machine before the server binds it.
    const std::string server_log = d + "/server.log";
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"python3", source_dir() + "/tests/update/https_server.py", "--cert",
                                 d + "/server.pem", "--key", d + "/server.key", "--root", root_},
        server_log);
    for (int i = 0; i < 1000 && port_ == 0 && child_->running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string text = read_file(server_log);
        const auto at = text.find("ready ");
        if (at != std::string::npos && text.find('\n', at) != std::string::npos)
            port_ = std::atoi(text.c_str() + at + 6);
    }
    if (port_ <= 0) throw std::runtime_error("test HTTPS server did not start: " + read_file(server_log));
}

std::string TlsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void TlsServer::put(const std::string& name, const std::string& bytes) const { write(root_ + "/" + name, bytes); }

TlsServer& tls_server() {
    static TlsServer server;
    return server;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += HEX[md[i] >> 4];
        out += HEX[md[i] & 15];
    }
    return out;
}

}  // namespace tv::test
