#include "rtmp/relay_reply_reader.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "common/error_text.h"
#include "common/log.h"
#include "common/text.h"
#include "rtmp/relay_commands.h"
#include "rtmp/relay_connection.h"

namespace tv::rtmp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Ends the reading loop: a read that did not complete.
struct ReadStopped {
    ReadResult result;
};

// Bytes gathered over all chunk streams at once; set-up replies are a few hundred bytes.
constexpr size_t kMaxGatheredBytes = 4 * 1024 * 1024;

uint32_t be24(const Bytes& b, size_t at) {
    return (uint32_t{b[at]} << 16) | (uint32_t{b[at + 1]} << 8) | b[at + 2];
}
uint32_t be32(const Bytes& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}

asio::awaitable<Bytes> need(const ReplyReader::ReadExact& read, size_t n, double timeout_s) {
    Bytes out;
    ReadResult r = co_await read(n, timeout_s, out);
    if (r.status != ReadStatus::ok) throw ReadStopped{r};
    co_return out;
}

}  // namespace

void ReplyReader::reset() {
    read_chunk_size_ = 128;
    prev_headers_.clear();
    msg_buffers_.clear();
    msg_remaining_.clear();
}

asio::awaitable<std::vector<Bytes>> ReplyReader::read_until(RelayConnection& conn, double timeout_s,
                                                            const Answer& answer) {
    const ReadExact read = [&conn](size_t n, double t, Bytes& out) { return conn.read_exact(n, t, out); };
    co_return co_await read_until(read, timeout_s, answer);
}

asio::awaitable<std::vector<Bytes>> ReplyReader::read_until(const ReadExact& read, double timeout_s,
                                                            const Answer& answer) {
    auto logger = log::get("rtmp_server");
    std::vector<Bytes> result;
    try {
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(std::max(0.0, timeout_s)));
        try {
            while (Clock::now() < deadline) {
                const double rest = std::chrono::duration<double>(deadline - Clock::now()).count();
                const Step step =
                    co_await read_chunk(read, std::max(timing_.min_first_byte_wait, rest), result, answer);
                if (step == Step::reply) break;
                if (step == Step::stop) break;
            }
        } catch (const ReadStopped& stop) {
            if (stop.result.status == ReadStatus::timeout)
                logger->info("Timeout reading messages, got {} so far", result.size());
            else if (stop.result.status == ReadStatus::closed)
                logger->info("Connection closed while reading: {}", stop.result.ec.message());
            else
                logger->debug("Read error: {}", stop.result.ec.message());
        } catch (const std::exception& e) {
            logger->debug("Read error: {}", error_text(e));
        }
    } catch (const std::exception& e) {
        logger->debug("Message read error: {}", error_text(e));
    }
    co_return result;
}

asio::awaitable<ReplyReader::Step> ReplyReader::read_chunk(const ReadExact& read, double first_wait,
                                                           std::vector<Bytes>& result, const Answer& answer) {
    auto logger = log::get("rtmp_server");
    const double t = timing_.read_timeout;

    // Basic header.
    const Bytes b0 = co_await need(read, 1, first_wait);
    const unsigned fmt = b0[0] >> 6;
    uint32_t csid = b0[0] & 0x3F;
    if (csid == 0) {
        const Bytes b = co_await need(read, 1, t);
        csid = uint32_t{b[0]} + 64;
    } else if (csid == 1) {
        const Bytes b = co_await need(read, 2, t);
        csid = uint32_t{b[1]} * 256 + b[0] + 64;
    }

    Header h = prev_headers_[csid];  // an unseen chunk stream reads as all zero
    // Message header.
    if (fmt == 0) {
        const Bytes m = co_await need(read, 11, t);
        h.timestamp = be24(m, 0);
        h.msg_len = be24(m, 3);
        h.msg_type = m[6];
        h.stream_id = le32(m, 7);
        h.extended = h.timestamp == 0xFFFFFF;
        if (h.extended) h.timestamp = be32(co_await need(read, 4, t), 0);
    } else if (fmt == 1 || fmt == 2) {
        const Bytes m = co_await need(read, fmt == 1 ? 7 : 3, t);
        uint32_t delta = be24(m, 0);
        if (fmt == 1) {
            h.msg_len = be24(m, 3);
            h.msg_type = m[6];
        }
        h.extended = delta == 0xFFFFFF;
        if (h.extended) delta = be32(co_await need(read, 4, t), 0);
        h.timestamp += delta;
    } else if (h.extended) {
        co_await need(read, 4, t);  // repeated extended timestamp; the timestamp stays
    }

    // Message start.
    uint32_t& remaining = msg_remaining_[csid];
    Bytes& gathered = msg_buffers_[csid];
    if (fmt <= 1 || remaining == 0) {
        if (h.msg_len > kMaxReplyBytes)
            throw std::runtime_error("reply message of " + std::to_string(h.msg_len) + " bytes is too large");
        gathered.clear();
        remaining = h.msg_len;
    }
    prev_headers_[csid] = h;

    // Payload.
    const uint32_t take = std::min(remaining, read_chunk_size_);
    if (take > 0) {
        size_t total = 0;
        for (const auto& [id, buf] : msg_buffers_) total += buf.size();
        if (total + take > kMaxGatheredBytes) throw std::runtime_error("too many reply bytes in progress");
        const Bytes payload = co_await need(read, take, t);
        gathered.insert(gathered.end(), payload.begin(), payload.end());
        remaining -= take;
    }
    if (remaining != 0) co_return Step::more;

    // Complete message.
    Bytes body = std::move(gathered);
    gathered.clear();
    Step step = Step::more;
    switch (h.msg_type) {
        case kMsgSetChunkSize:
            if (body.size() >= 4) {
                read_chunk_size_ = be32(body, 0);
                logger->info("Forwarder: server chunk size set to {}", read_chunk_size_);
            }
            break;
        case kMsgWindowAckSize:
            if (body.size() >= 4) {
                const uint32_t size = be32(body, 0);
                logger->info("Forwarder: window ack size {}", size);
                co_await answer(size);
            }
            break;
        case kMsgSetPeerBandwidth:
            if (body.size() >= 4) {
                const uint32_t bw = be32(body, 0);
                logger->info("Forwarder: peer bandwidth {}", bw);
                co_await answer(bw);
            }
            break;
        case kMsgCommandAmf0: {
            result.push_back(body);
            try {
                if (auto name = command_name(result.back())) {
                    logger->info("Forwarder received command: {}", log_safe(*name));
                    if (*name == "_result" || *name == "_error" || *name == "onStatus") step = Step::reply;
                }
            } catch (const std::exception& e) {
                logger->debug("Error parsing command: {}", e.what());
            }
            break;
        }
        default:
            break;
    }
    co_return step;
}

}  // namespace tv::rtmp
