// Blocking TCP to 127.0.0.1 for tests and benches that play a peer by hand (POSIX only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tv::test {

// A socket connected to 127.0.0.1:port whose reads give up after `read_timeout_s`; -1 when
// nothing accepts.
int loopback_connect(int port, double read_timeout_s = 5.0);

// Sends every byte; false once the peer takes no more.
bool send_all(int fd, const void* data, size_t n);
bool send_all(int fd, std::string_view bytes);
bool send_all(int fd, std::span<const uint8_t> bytes);

// Reads exactly `n` bytes; false when the peer closes or the read times out first.
bool recv_exact(int fd, void* data, size_t n);

// Everything the peer sends until it closes or a read times out.
std::string recv_until_close(int fd);

// Whether the peer has closed the connection (without waiting).
bool closed_by_peer(int fd);

// A connection to an RTMP server that completes the handshake and then says nothing; -1 when
// the server closes it first.
int rtmp_handshake_only(int port);

}  // namespace tv::test
