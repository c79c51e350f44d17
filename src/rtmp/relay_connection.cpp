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
#include <boost/system/system_error.hpp>

#include "common/log.h"
#include "platform/no_inherit.h"
#include "platform/socket_queue.h"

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
            case RelayIoError::flooded: return "the destination sent more than it may unasked";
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

// The messages of one write call.
struct RelayConnection::Item {
    explicit Item(asio::any_io_executor ex) : timer(ex) {}
    std::vector<Bytes> headers;            // chunk headers of each message
    std::vector<SharedBytes> bodies;
    std::vector<size_t> ends;              // where each message ends, in bytes from the item's start
    std::vector<asio::const_buffer> bufs;  // what is left to write, into `headers` and `bodies`
    size_t total = 0;
    size_t written = 0;                    // handed to the kernel
    bool done = false;
    error_code error;
    asio::steady_timer timer;              // wakes the waiting writer

    size_t left() const { return total - written; }
    void advance(size_t n) {
        drop_front(bufs, n);
        written += n;
    }
    size_t whole() const {
        return static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), written) - ends.begin());
    }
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
            // A bounded send buffer: what a slow destination does not take backs up where the
            // status can see it, seconds after it begins, not after megabytes.
            socket_.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ec);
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
    Bytes sink(kReadChunk);
    // Bytes the peer may still send: a burst, refilled at a rate.
    double allowance = static_cast<double>(kUnaskedBurstBytes);
    auto refilled = Clock::now();
    uint64_t total = 0;
    while (!closing_) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (!closing_) fail(ec);
            break;
        }
        const auto now = Clock::now();
        allowance = std::min(static_cast<double>(kUnaskedBurstBytes),
                             allowance + std::chrono::duration<double>(now - refilled).count() *
                                             static_cast<double>(kUnaskedBytesPerSecond));
        refilled = now;
        allowance -= static_cast<double>(n);
        total += n;
        if (allowance < 0 && !closing_) {
            log::get("rtmp_server")
                ->warn("Destination sent {} bytes unasked (more than {} KiB at once or {} KiB a second): closing "
                       "the connection",
                       total, kUnaskedBurstBytes / 1024, kUnaskedBytesPerSecond / 1024);
            fail(make_error_code(RelayIoError::flooded));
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
    std::vector<OutgoingMessage> one;
    one.push_back({std::move(framed), std::move(body)});
    const WriteOutcome out = co_await write_all(std::move(one), drain_timeout_s);
    if (out.error) throw boost::system::system_error(out.error);
}

asio::awaitable<void> RelayConnection::write(SharedBytes bytes, double drain_timeout_s) {
    co_await write(FramedMessage{}, std::move(bytes), drain_timeout_s);
}

asio::awaitable<WriteOutcome> RelayConnection::write_all(std::vector<OutgoingMessage> messages,
                                                         double drain_timeout_s) {
    WriteStart start = start_write(std::move(messages));
    if (start.outcome) co_return *start.outcome;
    co_return co_await finish_write(std::move(start), drain_timeout_s);
}

RelayConnection::WriteStart RelayConnection::start_write(std::vector<OutgoingMessage> messages) {
    WriteStart start;
    start.messages = messages.size();
    if (closing_) {
        start.outcome = WriteOutcome{0, failure_};
        return start;
    }
    auto item = std::make_shared<Item>(ex_);
    item->headers.reserve(messages.size());
    item->bodies.reserve(messages.size());
    item->ends.reserve(messages.size());
    for (auto& m : messages) {
        // The buffers stay valid: vectors move their storage, and the bodies are shared.
        gather(item->bufs, m.framed.headers, m.framed.pieces, m.body);
        item->total = asio::buffer_size(item->bufs);
        item->ends.push_back(item->total);
        item->headers.push_back(std::move(m.framed.headers));
        item->bodies.push_back(std::move(m.body));
    }
    if (item->total == 0) {
        start.outcome = WriteOutcome{messages.size(), {}};
        return start;
    }

    // Nothing queued means nothing in flight: hand what the kernel takes now, which is all of it
    // while the destination keeps up.
    if (queue_.empty() && writer_started_) {
        while (item->left() > 0) {
            error_code ec;
            const size_t n = socket_.write_some(item->bufs, ec);
            item->advance(n);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec) {
                fail(ec);
                start.outcome = WriteOutcome{item->whole(), ec};
                return start;
            }
            if (n == 0) break;
        }
        if (item->left() == 0) {
            start.outcome = WriteOutcome{messages.size(), {}};
            return start;
        }
    }

    if (queued_bytes_ + item->left() > max_queued_bytes_ && !queue_.empty()) {
        fail(make_error_code(RelayIoError::queue_full));
        start.outcome = WriteOutcome{item->whole(), failure_};
        return start;
    }
    queued_bytes_ += item->left();
    queue_.push_back(item);
    wake_.cancel();
    start.queued = std::move(item);
    return start;
}

asio::awaitable<WriteOutcome> RelayConnection::finish_write(WriteStart start, double drain_timeout_s) {
    auto self = shared_from_this();
    if (start.outcome) co_return *start.outcome;
    const std::shared_ptr<Item> item = std::move(start.queued);
    if (!item) co_return WriteOutcome{0, failure_};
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
    if (item->done) co_return WriteOutcome{start.messages, {}};
    co_return WriteOutcome{item->whole(), item->error ? item->error : failure_};
}

void RelayConnection::consume(size_t n) {
    while (!queue_.empty()) {
        Item& it = *queue_.front();
        const size_t k = std::min(n, it.left());
        it.advance(k);
        queued_bytes_ -= k;
        n -= k;
        if (it.left() > 0) break;
        it.done = true;
        it.timer.cancel();
        queue_.pop_front();
    }
}

asio::awaitable<void> RelayConnection::writer_loop() {
    // writev takes at most this many buffers a call; more would be left for the next anyway.
    constexpr size_t kMaxBuffers = 64;
    std::vector<asio::const_buffer> buffers;
    std::vector<std::shared_ptr<Item>> in_flight;  // kept alive while the kernel reads their buffers
    while (!closing_) {
        if (queue_.empty()) {
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        buffers.clear();
        in_flight.clear();
        for (const auto& it : queue_) {
            in_flight.push_back(it);
            buffers.insert(buffers.end(), it->bufs.begin(), it->bufs.end());
            if (buffers.size() >= kMaxBuffers) break;
        }
        // One call at a time, so what went out is known after each: a failure then tells exactly
        // which messages the kernel took whole.
        auto [ec, n] = co_await socket_.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
        if (closing_) break;
        if (ec) {
            fail(ec);
            break;
        }
        consume(n);
    }
    in_flight.clear();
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

std::optional<size_t> RelayConnection::unacknowledged_bytes() {
    if (!socket_.is_open() || closing_) return std::nullopt;
    return platform::unacknowledged_bytes(socket_.native_handle());
}

}  // namespace tv::rtmp
