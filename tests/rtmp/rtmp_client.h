// A scripted RTMP client for tests: drives the server's side of a connection byte by byte over
// loopback and reads its replies, with a deadline on every read.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/bytes.h"
#include "rtmp/amf0.h"
#include "rtmp/chunk_reader.h"
#include "rtmp/chunk_writer.h"

namespace tv::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

class RtmpTestClient {
public:
    explicit RtmpTestClient(asio::any_io_executor ex) : sock_(ex) {}

    tcp::socket& socket() { return sock_; }

    asio::awaitable<void> connect(uint16_t port) {
        co_await sock_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    }

    // C0 (version), C1 with a recognisable pattern, S0+S1+S2 read back, C2.
    asio::awaitable<Bytes> handshake(uint8_t version = 3) {
        Bytes c0c1(1537);
        c0c1[0] = version;
        for (size_t i = 1; i < c0c1.size(); ++i) c0c1[i] = static_cast<uint8_t>(i * 13);
        co_await send(c0c1);
        Bytes reply = co_await read_exactly(3073);
        co_await send(Bytes(1536, 0x5A));
        co_return reply;
    }

    asio::awaitable<void> send(const Bytes& bytes) {
        co_await asio::async_write(sock_, asio::buffer(bytes), asio::use_awaitable);
    }

    // One message at our chunk size on chunk stream 3 (commands) or as given.
    asio::awaitable<void> send_message(uint8_t type, const Bytes& body, uint32_t timestamp = 0, uint8_t cs = 3,
                                       uint32_t msg_stream = 0) {
        co_await send(rtmp::encode_message({cs, type, msg_stream, timestamp}, body, chunk_size_));
    }
    void set_send_chunk_size(uint32_t n) { chunk_size_ = n; }

    asio::awaitable<Bytes> read_exactly(size_t n, std::chrono::milliseconds timeout = 5000ms) {
        using namespace asio::experimental::awaitable_operators;
        Bytes out(n);
        size_t have = 0;
        while (have < pending_.size() - pending_pos_ && have < n) {
            out[have] = pending_[pending_pos_ + have];
            ++have;
        }
        pending_pos_ += have;
        if (have < n) {
            asio::steady_timer timer(sock_.get_executor(), timeout);
            auto result = co_await (
                asio::async_read(sock_, asio::buffer(out.data() + have, n - have), asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::use_awaitable));
            if (result.index() == 1) throw std::runtime_error("read timed out");
            auto [ec, got] = std::get<0>(result);
            if (ec) throw boost::system::system_error(ec);
        }
        co_return out;
    }

    // The next complete message from the server (applies its Set Chunk Size).
    asio::awaitable<rtmp::Message> next_message(std::chrono::milliseconds timeout = 5000ms) {
        while (true) {
            if (pending_pos_ < pending_.size()) {
                auto r = reader_.feed(std::span<const uint8_t>(pending_).subspan(pending_pos_));
                pending_pos_ += r.consumed;
                if (r.event == rtmp::ChunkReader::Event::kMessage) {
                    rtmp::Message m = reader_.take_message();
                    if (m.header.msg_type == 1 && m.body.size() == 4)
                        reader_.set_chunk_size((uint32_t{m.body[0]} << 24) | (uint32_t{m.body[1]} << 16) |
                                               (uint32_t{m.body[2]} << 8) | m.body[3]);
                    co_return m;
                }
                continue;
            }
            pending_.clear();
            pending_pos_ = 0;
            co_await read_some(timeout);
        }
    }

    // True when the server closes the connection within `timeout` (bytes before that are dropped).
    asio::awaitable<bool> closed_by_server(std::chrono::milliseconds timeout = 5000ms) {
        try {
            while (true) {
                pending_.clear();
                pending_pos_ = 0;
                co_await read_some(timeout);
            }
        } catch (const boost::system::system_error&) {
            co_return true;
        } catch (const std::runtime_error&) {
            co_return false;
        }
    }

    // Whether no byte arrives within `wait`.
    asio::awaitable<bool> silent_for(std::chrono::milliseconds wait) {
        try {
            co_await read_some(wait);
            co_return false;
        } catch (const std::runtime_error&) {
            co_return true;
        }
    }

    // A publish command, as an encoder sends it once its stream is created.
    asio::awaitable<void> publish(const std::string& key) {
        Bytes body;
        for (const amf0::Value& v : {amf0::Value("publish"), amf0::Value(5), amf0::Value(amf0::Null{}), amf0::Value(key),
                                     amf0::Value("live")})
            amf0::put_value(body, v);
        co_await send_message(20, body, 0, 3, 1);
    }

    void close() {
        boost::system::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
    }

private:
    asio::awaitable<void> read_some(std::chrono::milliseconds timeout) {
        using namespace asio::experimental::awaitable_operators;
        Bytes buf(65536);
        asio::steady_timer timer(sock_.get_executor(), timeout);
        auto result = co_await (sock_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                                timer.async_wait(asio::use_awaitable));
        if (result.index() == 1) throw std::runtime_error("read timed out");
        auto [ec, n] = std::get<0>(result);
        if (ec) throw boost::system::system_error(ec);
        pending_.insert(pending_.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    }

    tcp::socket sock_;
    rtmp::ChunkReader reader_;
    Bytes pending_;
    size_t pending_pos_ = 0;
    uint32_t chunk_size_ = 128;
};

// AMF0 command bodies as encoders send them.
inline Bytes command_body(std::initializer_list<amf0::Value> values) {
    Bytes b;
    for (const auto& v : values) amf0::put_value(b, v);
    return b;
}

}  // namespace tv::test
