#include "desktop/ready_probe.h"

#include <chrono>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace tv::desktop {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int probe_status(int port, double timeout_s) {
    try {
        // The buffers outlive the loop and the socket: a cut-short exchange is cancelled first.
        const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n";
        asio::streambuf reply;
        int status = 0;
        asio::io_context io;
        tcp::socket socket(io);
        const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
        socket.async_connect(endpoint, [&](boost::system::error_code ec) {
            if (ec) return;
            asio::async_write(socket, asio::buffer(request), [&](boost::system::error_code ec, size_t) {
                if (ec) return;
                // Only the status line is needed.
                asio::async_read_until(socket, reply, "\r\n", [&](boost::system::error_code ec, size_t n) {
                    if (ec) return;
                    std::string line(asio::buffers_begin(reply.data()), asio::buffers_begin(reply.data()) + n);
                    if (line.rfind("HTTP/1.", 0) == 0 && line.size() >= 12) {
                        try {
                            status = std::stoi(line.substr(9, 3));
                        } catch (...) {
                        }
                    }
                });
            });
        });
        io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout_s)));
        return status;
    } catch (...) {
        return 0;
    }
}

}  // namespace tv::desktop
