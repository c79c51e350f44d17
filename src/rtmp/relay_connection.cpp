#include "rtmp/relay_connection.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "platform/no_inherit.h"

namespace tv::rtmp {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

class RelayIoCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "relay_io"; }
    std::string message(int ev) const override {
        switch (static_cast<RelayIoError>(ev)) {
            case RelayIoError::queue_full: return "outgoing queue full: the destination is not taking data";
            case RelayIoError::drain_timeout: return "write timed out: the destination is not taking data";
            case RelayIoError::connect_timeout: return "TCP connect timed out";
            case RelayIoError::closed: return "connection closed";
        }
        return "relay connection error";
    }
};

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, s)));
}

bool is_close_error(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
           ec == asio::error::not_connected || ec == make_error_code(RelayIoError::closed);
}

}  // namespace

const boost::system::error_category& relay_io_category() {
    static const RelayIoCategory cat;
    return cat;
}

error_code make_error_code(RelayIoError e) { return {static_cast<int>(e), relay_io_category()}; }

namespace {

// The chunks of a message as buffers: header bytes and slices of the shared body.
void gather(std::vector<asio::const_buffer>& out, const Bytes& headers, const std::vector<ChunkPiece>& pieces,
            const SharedBytes& body) {
    if (pieces.empty()) {
        if (!headers.empty()) out.emplace_back(asio::buffer(headers));
        if (body && !body->empty()) out.emplace_back(asio::buffer(*body));
        return;
    }
    for (const auto& p : pieces) {
        out.emplace_back(asio::buffer(headers.data() + p.header_offset, p.header_size));
        if (p.body_size > 0) out.emplace_back(asio::buffer(body->data() + p.body_offset, p.body_size));
    }
}

// Drops the first `n` bytes of a buffer sequence.
void drop_front(std::vector<asio::const_buffer>& bufs, size_t n) {
    size_t whole = 0;
    while (whole < bufs.size() && n >= bufs[whole].size()) n -= bufs[whole++].size();
    bufs.erase(bufs.begin(), bufs.begin() + static_cast<std::ptrdiff_t>(whole));
    if (n > 0 && !bufs.empty()) bufs.front() += n;
}

}  // namespace

struct RelayConnection::Item {
    explicit Item(asio::any_io_executor ex) : timer(ex) {}
    Bytes headers;                        // chunk headers of the whole message
    SharedBytes body;
    std::vector<asio::const_buffer> bufs;  // what is left to write, into `headers` and `body`
    size_t size = 0;                       // bytes left to write
    bool done = false;
    error_code error;
    asio::steady_timer timer;         // wakes the waiting writer
};

RelayConnection::RelayConnection(asio::any_io_executor ex, size_t max_queued_bytes)
    : ex_(ex), socket_(ex), max_queued_bytes_(max_queued_bytes), wake_(ex) {}

RelayConnection::~RelayConnection() {
    error_code ignored;
    socket_.close(ignored);
}

asio::awaitable<void> RelayConnection::open(std::string host, int port, double timeout_s) {
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = Clock::now() + seconds(timeout_s);
    tcp::resolver resolver(ex_);
    asio::steady_timer timer(ex_);
    timer.expires_at(deadline);
    auto resolved = co_await (resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable)) ||
                              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (resolved.index() == 1) throw boost::system::system_error(make_error_code(RelayIoError::connect_timeout));
    auto [rec, results] = std::get<0>(std::move(resolved));
    if (rec) throw boost::system::system_error(rec);

    error_code last = asio::error::host_not_found;
    for (const auto& entry : results) {
        if (closing_) throw boost::system::system_error(failure_);
        error_code ec;
        socket_.close(ec);
        socket_.open(entry.endpoint().protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        platform::set_no_inherit(socket_.native_handle());
        timer.expires_at(deadline);
        auto r = co_await (socket_.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) {
            socket_.close(ec);
            throw boost::system::system_error(make_error_code(RelayIoError::connect_timeout));
        }
        auto [cec] = std::get<0>(r);
        // Loopback TCP can connect a socket to itself when nothing listens on a port in the
        // ephemeral range; that is no destination.
        if (!cec && socket_.local_endpoint(ec) == socket_.remote_endpoint(ec)) cec = asio::error::connection_refused;
        if (!cec) {
            if (closing_) throw boost::system::system_error(failure_);
            socket_.set_option(tcp::no_delay(true), ec);
            start_writer();
            co_return;
        }
        last = cec;
    }
    error_code ignored;
    socket_.close(ignored);
    throw boost::system::system_error(last);
}

void RelayConnection::adopt(tcp::socket socket) {
    socket_ = std::move(socket);
    start_writer();
}

void RelayConnection::start_writer() {
    if (writer_started_) return;
    writer_started_ = true;
    error_code ec;
    socket_.non_blocking(true, ec);  // lets a send hand its message to the kernel at once
    asio::co_spawn(ex_, [self = shared_from_this()]() { return self->writer_loop(); }, asio::detached);
}

void RelayConnection::start_discarding() {
    if (discarding_ || closing_) return;
    discarding_ = true;
    rbuf_.clear();
    rpos_ = 0;
    asio::co_spawn(ex_, [self = shared_from_this()]() { return self->discard_loop(); }, asio::detached);
}

asio::awaitable<void> RelayConnection::discard_loop() {
    Bytes sink(4096);
    while (!closing_) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
            if (!closing_) fail(ec);
            break;
        }
    }
}

asio::awaitable<ReadResult> RelayConnection::read_exact(size_t n, double timeout_s, Bytes& out) {
    namespace ex = asio::experimental;
    const auto deadline = Clock::now() + seconds(timeout_s);
    auto self = shared_from_this();
    while (rbuf_.size() - rpos_ < n) {
        if (closing_) co_return ReadResult{ReadStatus::closed, failure_};
        if (Clock::now() >= deadline) co_return ReadResult{ReadStatus::timeout, {}};
        if (rpos_ > 0) {  // keep only unconsumed bytes before reading more
            rbuf_.erase(rbuf_.begin(), rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_));
            rpos_ = 0;
        }
        const size_t old = rbuf_.size();
        rbuf_.resize(old + kReadChunk);
        asio::steady_timer timer(ex_);
        timer.expires_at(deadline);
        // Both results are kept: bytes read while the timer fired are not lost.
        auto [order, rec, got, tec] =
            co_await ex::make_parallel_group(socket_.async_read_some(asio::buffer(rbuf_.data() + old, kReadChunk),
                                                                     asio::deferred),
                                             timer.async_wait(asio::deferred))
                .async_wait(ex::wait_for_one(), asio::use_awaitable);
        (void)tec;
        rbuf_.resize(old + got);
        if (got > 0) continue;
        if (order[0] == 1 && (!rec || rec == asio::error::operation_aborted) && !closing_)
            co_return ReadResult{ReadStatus::timeout, {}};
        if (closing_) co_return ReadResult{ReadStatus::closed, failure_};
        if (rec) co_return ReadResult{is_close_error(rec) ? ReadStatus::closed : ReadStatus::error, rec};
    }
    out.assign(rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_),
               rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_ + n));
    rpos_ += n;
    if (rpos_ == rbuf_.size()) {
        rbuf_.clear();
        rpos_ = 0;
    }
    co_return ReadResult{};
}

asio::awaitable<void> RelayConnection::write(FramedMessage framed, SharedBytes body, double drain_timeout_s) {
    auto self = shared_from_this();
    if (closing_) throw boost::system::system_error(failure_);
    std::vector<asio::const_buffer> bufs;
    gather(bufs, framed.headers, framed.pieces, body);
    const size_t total = asio::buffer_size(bufs);

    // Nothing queued means nothing in flight: try handing the message to the kernel right away,
    // which is what a send costs while the destination keeps up.
    size_t sent = 0;
    if (queue_.empty() && writer_started_) {
        error_code ec;
        sent = socket_.write_some(bufs, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        if (ec) {
            fail(ec);
            throw boost::system::system_error(ec);
        }
        if (sent == total) co_return;
    }

    auto item = std::make_shared<Item>(ex_);
    item->size = total - sent;
    if (queued_bytes_ + item->size > max_queued_bytes_ && !queue_.empty()) {
        fail(make_error_code(RelayIoError::queue_full));
        throw boost::system::system_error(failure_);
    }
    drop_front(bufs, sent);
    item->headers = std::move(framed.headers);  // the buffers stay valid: vectors move their storage
    item->body = std::move(body);
    item->bufs = std::move(bufs);
    queued_bytes_ += item->size;
    queue_.push_back(item);
    wake_.cancel();

    item->timer.expires_after(seconds(drain_timeout_s));
    while (!item->done && !item->error) {
        auto [ec] = co_await item->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (item->done || item->error) break;
        if (!ec) {  // the time-out passed with the message still queued
            fail(make_error_code(RelayIoError::drain_timeout));
            break;
        }
        // Cancelled without news for this item (should not happen): wait on.
    }
    if (!item->done) throw boost::system::system_error(item->error ? item->error : failure_);
}

asio::awaitable<void> RelayConnection::write(SharedBytes bytes, double drain_timeout_s) {
    co_await write(FramedMessage{}, std::move(bytes), drain_timeout_s);
}

asio::awaitable<void> RelayConnection::writer_loop() {
    std::vector<asio::const_buffer> buffers;
    std::vector<std::shared_ptr<Item>> batch;
    while (!closing_) {
        if (queue_.empty()) {
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        buffers.clear();
        batch.assign(queue_.begin(), queue_.end());
        for (const auto& it : batch) buffers.insert(buffers.end(), it->bufs.begin(), it->bufs.end());
        auto [ec, n] = co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (closing_) break;
        if (ec) {
            fail(ec);
            break;
        }
        for (const auto& it : batch) {
            queue_.pop_front();
            queued_bytes_ -= it->size;
            it->done = true;
            it->timer.cancel();
        }
    }
    batch.clear();
}

void RelayConnection::fail(error_code ec) {
    if (closing_) return;
    closing_ = true;
    failure_ = ec;
    error_code ignored;
    socket_.close(ignored);
    wake_.cancel();
    for (auto& it : queue_) {
        it->error = ec;
        it->timer.cancel();
    }
    queue_.clear();
    queued_bytes_ = 0;
}

void RelayConnection::close() { fail(make_error_code(RelayIoError::closed)); }

void RelayConnection::close_gracefully() {
    if (!closing_ && socket_.is_open()) {
        error_code ec;
        Bytes sink(64 * 1024);
        for (int i = 0; i < 1024; ++i) {
            const size_t n = socket_.available(ec);
            if (ec || n == 0) break;
            socket_.read_some(asio::buffer(sink.data(), std::min(n, sink.size())), ec);
            if (ec) break;
        }
        socket_.shutdown(tcp::socket::shutdown_send, ec);
    }
    close();
}

}  // namespace tv::rtmp
