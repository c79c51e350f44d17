#include "support/loopback.h"

#include <cerrno>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tv::test {

int loopback_connect(int port, double read_timeout_s) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const auto whole = static_cast<time_t>(read_timeout_s);
    timeval tv{whole, static_cast<suseconds_t>((read_timeout_s - static_cast<double>(whole)) * 1e6)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

bool send_all(int fd, std::string_view bytes) { return send_all(fd, bytes.data(), bytes.size()); }

bool send_all(int fd, std::span<const uint8_t> bytes) { return send_all(fd, bytes.data(), bytes.size()); }

bool recv_exact(int fd, void* data, size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

std::string recv_until_close(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool closed_by_peer(int fd) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

int rtmp_handshake_only(int port) {
    const int fd = loopback_connect(port);
    if (fd < 0) return -1;
    // C0 C1; S0 S1 S2 read back; S2 sent back as C2.
    std::vector<uint8_t> c0c1(1537, 0x21);
    c0c1[0] = 3;
    std::vector<uint8_t> reply(3073);
    const bool ok = send_all(fd, c0c1) && recv_exact(fd, reply.data(), reply.size()) &&
                    send_all(fd, reply.data() + 1537, 1536);
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace tv::test
