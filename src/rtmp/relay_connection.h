// One outgoing TCP connection of the relay: a buffered reader whose timed exact read consumes
// nothing when it times out, and a bounded outgoing queue served by one writer coroutine that
// writes header bytes and shared bodies with gather I/O.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "common/bytes.h"
#include "rtmp/chunk_writer.h"

namespace tv::rtmp {

// Errors of our own that end a relay connection; their messages become the stored error texts.
enum class RelayIoError {
    queue_full = 1,     // the outgoing queue would exceed its bound
    drain_timeout,      // queued bytes were not taken by the peer in time
    connect_timeout,    // the TCP open did not complete in time
    closed,             // the connection was closed by us
    flooded,            // the peer sent more than it may unasked
};
const boost::system::error_category& relay_io_category();
boost::system::error_code make_error_code(RelayIoError e);

enum class ReadStatus { ok, timeout, closed, error };

struct ReadResult {
    ReadStatus status = ReadStatus::ok;
    boost::system::error_code ec;  // for closed and error
};

// One message of a gathered write: its chunk headers and its body.
struct OutgoingMessage {
    FramedMessage framed;
    SharedBytes body;
};

struct WriteOutcome {
    size_t whole = 0;                  // messages handed to the kernel in full, from the first
    boost::system::error_code error;   // why the rest was not; empty when all were
};

class RelayConnection : public std::enable_shared_from_this<RelayConnection> {
    struct Item;

public:
    // A gathered write begun without suspending.
    struct WriteStart {
        std::optional<WriteOutcome> outcome;  // over: all handed to the kernel, or failed
        std::shared_ptr<Item> queued;         // otherwise the rest, queued for the writer
        size_t messages = 0;
    };

    RelayConnection(boost::asio::any_io_executor ex, size_t max_queued_bytes);
    ~RelayConnection();
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    // Resolves and connects (each resolved address in turn) within `timeout_s`, then starts the
    // writer. Throws boost::system::system_error.
    boost::asio::awaitable<void> open(std::string host, int port, double timeout_s);
    // For tests: adopts an already connected socket and starts the writer.
    void adopt(boost::asio::ip::tcp::socket socket);

    // Waits up to `timeout_s` until `n` bytes are buffered, then moves them to `out`. On a time-out
    // nothing is consumed: the bytes that did arrive stay for the next read.
    boost::asio::awaitable<ReadResult> read_exact(size_t n, double timeout_s, Bytes& out);

    // Queues one message (the chunk headers and pieces of `framed`, bodies from `body`) without
    // suspending, then waits until it was handed to the kernel, at most `drain_timeout_s`.
    // Throws boost::system::system_error; a full queue or a drain time-out fails the connection.
    boost::asio::awaitable<void> write(FramedMessage framed, SharedBytes body, double drain_timeout_s);
    // Contiguous bytes (handshake, control and command messages).
    boost::asio::awaitable<void> write(SharedBytes bytes, double drain_timeout_s);
    // Queues the messages in order as one gathered write and waits once, at most `drain_timeout_s`
    // for all of them. Never throws: a failure fails the connection and the outcome says how many
    // messages went out whole before it.
    boost::asio::awaitable<WriteOutcome> write_all(std::vector<OutgoingMessage> messages, double drain_timeout_s);
    // write_all in two steps, so that a write the kernel takes at once needs no coroutine:
    // start_write hands over what the kernel takes now, finish_write waits for the rest.
    WriteStart start_write(std::vector<OutgoingMessage> messages);
    boost::asio::awaitable<WriteOutcome> finish_write(WriteStart start, double drain_timeout_s);

    // What a peer may send unasked once set-up is over (acknowledgements, pings, status: a few
    // bytes a second): a burst, then a rate. More fails the connection. The burst also bounds
    // what a whole set-up reads.
    static constexpr size_t kUnaskedBurstBytes = 1024 * 1024;
    static constexpr size_t kUnaskedBytesPerSecond = 64 * 1024;

    // Once set-up is over nothing reads the peer's messages: reads and drops them so its writes
    // never stall, and fails the connection when the peer closes it or sends more than it may,
    // so the next send sees the break.
    void start_discarding();

    // Closed by us, or failed.
    bool is_closing() const { return closing_; }
    // The error that ended the connection, if any.
    boost::system::error_code failure() const { return failure_; }
    // Closes the socket at once; queued messages and waiting writers fail.
    void close();
    // Closes after dropping what the peer sent and we never read, so the close is an orderly
    // FIN rather than a reset that could discard our last messages at the peer.
    void close_gracefully();

    size_t queued_bytes() const { return queued_bytes_; }
    // What the kernel holds of our writes, not yet acknowledged by the peer; none where the
    // system does not say or once closed.
    std::optional<size_t> unacknowledged_bytes();
    // The socket's send buffer: enough for a fast destination far away (a few megabits over a
    // long round trip), small enough that a slow one shows within seconds.
    static constexpr int kSendBufferBytes = 512 * 1024;
    size_t buffered_read_bytes() const { return rbuf_.size() - rpos_; }

private:
    boost::asio::awaitable<void> writer_loop();
    // Hands `n` written bytes to the queued items in order; items written in full are done.
    void consume(size_t n);
    boost::asio::awaitable<void> discard_loop();
    void fail(boost::system::error_code ec);
    void start_writer();

    boost::asio::any_io_executor ex_;
    boost::asio::ip::tcp::socket socket_;
    size_t max_queued_bytes_;

    // Reading: bytes received but not yet consumed are rbuf_[rpos_, size).
    Bytes rbuf_;
    size_t rpos_ = 0;

    // Writing.
    std::deque<std::shared_ptr<Item>> queue_;
    size_t queued_bytes_ = 0;
    boost::asio::steady_timer wake_;
    bool writer_started_ = false;
    bool discarding_ = false;
    bool closing_ = false;
    boost::system::error_code failure_;
};

}  // namespace tv::rtmp

namespace boost::system {
template <>
struct is_error_code_enum<tv::rtmp::RelayIoError> : std::true_type {};
}  // namespace boost::system
