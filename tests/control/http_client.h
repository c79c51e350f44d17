// A minimal blocking HTTP/1.1 client for tests: one request per connection, raw bytes allowed,
// so that targets reach the server exactly as written (no client-side normalisation).
#pragma once

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "support/loopback.h"

namespace tv::test {

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
    std::string body;

    std::optional<std::string> header(const std::string& lower_name) const {
        for (const auto& [n, v] : headers)
            if (n == lower_name) return v;
        return std::nullopt;
    }
};

// Sends `raw` and reads until the server closes (or `timeout_s` passes).
inline std::string http_raw(int port, const std::string& raw, double timeout_s = 10.0) {
    const int fd = loopback_connect(port, timeout_s);
    if (fd < 0) throw std::runtime_error("connect failed");
    send_all(fd, raw);
    std::string out = recv_until_close(fd);
    ::close(fd);
    return out;
}

// Splits a raw reply (one reply, the body as sent).
inline HttpReply parse_reply(const std::string& raw) {
    HttpReply r;
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || raw.size() < 12) return r;
    r.status = std::stoi(raw.substr(9, 3));
    size_t pos = raw.find("\r\n") + 2;
    while (pos < head_end) {
        size_t eol = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, eol - pos);
        pos = eol + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        r.headers.emplace_back(name, line.substr(v));
    }
    r.body = raw.substr(head_end + 4);
    return r;
}

struct Request {
    std::string method = "GET";
    std::string target = "/";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers
    std::optional<std::string> host;                             // default 127.0.0.1:<port>; "" sends none
};

inline HttpReply http(int port, const Request& req, double timeout_s = 10.0) {
    std::string raw = req.method + " " + req.target + " HTTP/1.1\r\n";
    std::string host = req.host ? *req.host : "127.0.0.1:" + std::to_string(port);
    if (!host.empty()) raw += "Host: " + host + "\r\n";
    for (const auto& [n, v] : req.headers) raw += n + ": " + v + "\r\n";
    if (!req.body.empty() || req.method == "POST") raw += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n" + req.body;
    return parse_reply(http_raw(port, raw, timeout_s));
}

inline HttpReply get(int port, const std::string& target, double timeout_s = 10.0) {
    return http(port, Request{"GET", target, {}, {}, {}}, timeout_s);
}

inline HttpReply post(int port, const std::string& target, const std::string& body) {
    return http(port, Request{"POST", target, body, {{"Content-Type", "application/json"}}, {}});
}

}  // namespace tv::test
