// Sans-IO reader of an incoming RTMP chunk stream: bytes in, chunks and complete messages out.
// It stops after every chunk so the caller can act (log, dispatch a message, change the chunk
// size) before the next chunk is parsed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/bytes.h"
#include "rtmp/protocol.h"

namespace tv::rtmp {

// The header values a chunk stream carries from chunk to chunk.
struct ChunkHeader {
    int64_t timestamp = 0;  // sum of deltas, never wrapped at 32 bits
    uint32_t msg_length = 0;
    uint8_t msg_type = 0;
    uint32_t msg_stream_id = 0;
};

struct Message {
    uint32_t cs_id = 0;
    ChunkHeader header;  // the header of the chunk that completed the message
    Bytes body;
};

// Input the connection must not survive: a bound exceeded or an invalid chunk size.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ChunkReaderLimits {
    size_t max_in_progress_bytes = kMaxInProgressBytes;
    size_t max_streams_in_progress = kMaxStreamsInProgress;
    size_t max_chunk_streams = kMaxChunkStreams;
};

// Unfinished-message bytes shared by the readers of one server, all on one thread.
struct ByteBudget {
    size_t limit = kMaxUnfinishedBytesTotal;
    size_t used = 0;
    // What one reader may hold of it (0: the whole limit).
    size_t per_reader = 0;
    // Asked when `need` more bytes would pass the limit, with what the asking reader holds:
    // frees room by dropping a reader that holds more, or says false (the asker then fails).
    std::function<bool(size_t need, size_t asker_holds)> make_room;
};

class ChunkReader {
public:
    enum class Event {
        kNeedMore,  // the input is used up in the middle of a chunk (or before one)
        kChunk,     // a chunk ended without completing a message
        kMessage,   // a chunk ended and completed a message: take_message()
        kRefused,   // a type-3 chunk on a chunk stream without a header; no payload was read
    };
    struct Result {
        size_t consumed = 0;
        Event event = Event::kNeedMore;
    };

    // `shared`, when given, bounds the unfinished bytes of this reader and its siblings together.
    explicit ChunkReader(ChunkReaderLimits limits = {}, std::shared_ptr<ByteBudget> shared = nullptr);
    ~ChunkReader();
    ChunkReader(ChunkReader&&) = delete;
    ChunkReader& operator=(ChunkReader&&) = delete;

    // Parses from `input` up to the end of the next chunk; throws ProtocolError.
    Result feed(std::span<const uint8_t> input);
    Message take_message() { return std::move(ready_); }
    // Hands a taken message's body back once read, so the next message can fill it instead of
    // allocating. Only a small buffer is kept.
    void recycle(Bytes&& body);
    // Frees every unfinished message and gives its bytes back to the shared budget.
    void drop_unfinished();

    // The peer's chunk size, from the next chunk on. Throws ProtocolError for 0 or a value
    // with the top bit set; larger values than any message can use are capped.
    void set_chunk_size(uint32_t size);
    uint32_t chunk_size() const { return chunk_size_; }

    // Chunks whose basic header has been read, refused ones included.
    uint64_t chunk_count() const { return chunk_count_; }
    // Header type and chunk stream of the latest chunk (for the refusal warning).
    uint8_t last_fmt() const { return fmt_; }
    uint32_t last_cs_id() const { return cs_id_; }
    size_t in_progress_bytes() const { return in_progress_bytes_; }
    size_t streams_in_progress() const { return streams_in_progress_; }
    size_t peak_in_progress_bytes() const { return peak_in_progress_bytes_; }
    size_t chunk_streams() const { return streams_.size(); }

    // Largest spare body kept by recycle(): a command's or a control message's size.
    static constexpr size_t kMaxSpareBytes = 4096;

private:
    struct StreamState {
        ChunkHeader header;
        int64_t last_delta = 0;
        bool has_header = false;
        bool extended = false;  // the latest type-0/1/2 header carried an extended timestamp
        uint32_t remaining = 0;
        uint32_t total = 0;
        Bytes buffer;
    };
    struct Stream {
        uint32_t cs_id = 0;
        StreamState state;
    };
    enum class State { kBasic, kBasicExt, kHeader, kPayload };

    // Takes `take` bytes of the shared budget, or throws ProtocolError.
    void reserve_shared(size_t take);
    // The state of chunk stream `cs_id`, nullptr when it has not been seen.
    StreamState* find_stream(uint32_t cs_id);
    bool start_chunk();
    void finish_header();
    void begin_payload();
    bool complete_chunk();

    ChunkReaderLimits limits_;
    std::shared_ptr<ByteBudget> shared_;
    uint32_t chunk_size_ = kDefaultChunkSize;
    uint64_t chunk_count_ = 0;
    State state_ = State::kBasic;
    uint8_t fmt_ = 0;
    uint32_t cs_id_ = 0;
    uint8_t scratch_[20] = {};
    size_t have_ = 0;
    size_t need_ = 0;
    bool ext_pending_ = false;  // the 4 extended-timestamp bytes are being collected
    uint32_t payload_left_ = 0;
    uint32_t chunk_payload_ = 0;
    StreamState* stream_ = nullptr;
    // A handful of chunk streams at most (bounded by the limits): a scan beats hashing, and chunk
    // streams 2-63 (one-byte basic header) are found through `slot_`.
    std::vector<Stream> streams_;
    uint8_t slot_[64] = {};  // index into streams_ + 1 for chunk stream ids below 64; 0: unseen
    Bytes spare_;
    size_t in_progress_bytes_ = 0;
    size_t streams_in_progress_ = 0;
    size_t peak_in_progress_bytes_ = 0;
    Message ready_;
};

}  // namespace tv::rtmp
