// The relay's reader of the server's chunk stream during set-up: reassembles messages, takes over
// the server's chunk size, answers window and bandwidth messages and collects command replies.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/bytes.h"
#include "rtmp/relay_connection.h"

namespace tv::rtmp {

struct ReplyReaderTiming {
    double min_first_byte_wait = 0.5;  // a chunk's first byte waits at least this long
    double read_timeout = 5.0;         // every further read of a chunk
};

class ReplyReader {
public:
    // Replies bigger than this are not set-up replies; reading stops (a hostile length must not
    // drive memory).
    static constexpr uint32_t kMaxReplyBytes = 1024 * 1024;
    // Writes one Window Acknowledgement Size message with the given value.
    using Answer = std::function<boost::asio::awaitable<void>(uint32_t)>;
    // Where the bytes come from, with RelayConnection::read_exact's contract.
    using ReadExact = std::function<boost::asio::awaitable<ReadResult>(size_t n, double timeout_s, Bytes& out)>;

    explicit ReplyReader(ReplyReaderTiming timing = {}) : timing_(timing) {}

    // Back to a new connection's state: chunk size 128, no header records, nothing gathered.
    void reset();

    // Reads chunks until a command named "_result", "_error" or "onStatus" is complete or the
    // time is up (looked at between chunks). Returns the bodies of every AMF0 command message
    // read, in order. Never throws for read failures; logs why it stopped.
    boost::asio::awaitable<std::vector<Bytes>> read_until(RelayConnection& conn, double timeout_s,
                                                          const Answer& answer);
    boost::asio::awaitable<std::vector<Bytes>> read_until(const ReadExact& read, double timeout_s,
                                                          const Answer& answer);

    uint32_t read_chunk_size() const { return read_chunk_size_; }

private:
    struct Header {
        uint32_t timestamp = 0;
        uint32_t msg_len = 0;
        uint8_t msg_type = 0;
        uint32_t stream_id = 0;
        bool extended = false;
    };
    enum class Step { more, reply, stop };

    // Reads one chunk; handles the message it completes.
    boost::asio::awaitable<Step> read_chunk(const ReadExact& read, double first_wait,
                                            std::vector<Bytes>& result, const Answer& answer);

    ReplyReaderTiming timing_;
    uint32_t read_chunk_size_ = 128;
    std::unordered_map<uint32_t, Header> prev_headers_;
    std::unordered_map<uint32_t, Bytes> msg_buffers_;
    std::unordered_map<uint32_t, uint32_t> msg_remaining_;
};

}  // namespace tv::rtmp
