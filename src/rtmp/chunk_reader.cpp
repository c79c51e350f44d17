/*
 * Splits an RTMP byte stream into chunks and joins their payloads into messages, whatever pieces
 * the input arrives in. feed() is a state machine that runs from basic header through message
 * header to payload, keeping half-read headers in scratch_ between calls. It returns after each
 * chunk with the count of bytes consumed, so the caller feeds the rest again. Each chunk stream
 * keeps its own header and partial body, because chunks of different messages may interleave.
 * Unfinished bytes are counted per reader and, when given, in a budget shared between readers.
 */
#include "rtmp/chunk_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tv::rtmp {
namespace {

// This value in the 3-byte timestamp field means that the real one follows the header in 4 bytes.
constexpr uint32_t kExtendedMark = 0xFFFFFF;

uint32_t be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[2]}; }
uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | be24(p + 1); }
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Type 0 carries timestamp, length, message type and stream id; type 1 leaves out the stream id,
// type 2 keeps just the timestamp delta, type 3 has nothing. The type comes from two bits, so the
// index stays below 4.
size_t header_size(uint8_t fmt) {
    static constexpr size_t sizes[4] = {11, 7, 3, 0};
    return sizes[fmt];
}

}  // namespace

ChunkReader::ChunkReader(ChunkReaderLimits limits, std::shared_ptr<ByteBudget> shared)
    : limits_(limits), shared_(std::move(shared)) {}

// The shared budget can outlive this reader, so its unfinished bytes must be given back.
ChunkReader::~ChunkReader() { drop_unfinished(); }

void ChunkReader::drop_unfinished() {
    // The minimum keeps the unsigned total from wrapping below zero.
    if (shared_) shared_->used -= std::min(shared_->used, in_progress_bytes_);
    in_progress_bytes_ = 0;
    streams_in_progress_ = 0;
    streams_.clear();
    // Slots index into streams_ and stream_ points into it, so they are cleared together with it.
    // The remembered headers go too: a type-3 chunk is refused until its stream has a header
    // again.
    std::fill(std::begin(slot_), std::end(slot_), uint8_t{0});
    stream_ = nullptr;
    state_ = State::kBasic;
}

// Keeps one emptied buffer for a later message, and replaces it only by a larger one within
// kMaxSpareBytes. clear() leaves the capacity in place, which is the point of keeping it.
void ChunkReader::recycle(Bytes&& body) {
    if (body.capacity() > kMaxSpareBytes || body.capacity() <= spare_.capacity()) return;
    body.clear();
    spare_ = std::move(body);
}

void ChunkReader::set_chunk_size(uint32_t size) {
    // With a size of 0, chunks would carry no payload and a message with a body would never
    // finish.
    if (size == 0 || (size & 0x80000000u) != 0)
        throw ProtocolError("invalid chunk size " + std::to_string(size));
    // Applies from the next chunk on; one whose payload has begun keeps the length set in
    // begin_payload.
    chunk_size_ = std::min(size, kMaxChunkSize);
}

ChunkReader::Result ChunkReader::feed(std::span<const uint8_t> input) {
    size_t pos = 0;
    const size_t n = input.size();
    while (true) {
        switch (state_) {
            case State::kBasic: {
                if (pos >= n) return {pos, Event::kNeedMore};
                const uint8_t b = input[pos++];
                // The top two bits are the header type and the rest the stream id: 0xC3 is type 3
                // on stream 3.
                fmt_ = static_cast<uint8_t>(b >> 6);
                const uint8_t low = b & 0x3F;
                if (low >= 2) {
                    cs_id_ = low;
                    if (!start_chunk()) return {pos, Event::kRefused};
                } else {
                    // Ids 0 and 1 are escapes for one or two more id bytes, which are stored from
                    // scratch_[1] on.
                    scratch_[0] = low;
                    have_ = 0;
                    need_ = low == 0 ? 1 : 2;
                    state_ = State::kBasicExt;
                }
                break;
            }
            case State::kBasicExt: {
                const size_t take = std::min(need_ - have_, n - pos);
                std::memcpy(scratch_ + 1 + have_, input.data() + pos, take);
                have_ += take;
                pos += take;
                if (have_ < need_) return {pos, Event::kNeedMore};
                // The second byte is the high one: 01 01 gives 1 + 256 + 64 = 321. One byte
                // reaches ids 64 to 319, two reach 65,599.
                cs_id_ = need_ == 1 ? uint32_t{scratch_[1]} + 64 : uint32_t{scratch_[1]} + 256u * scratch_[2] + 64;
                if (!start_chunk()) return {pos, Event::kRefused};
                break;
            }
            case State::kHeader: {
                const size_t take = std::min(need_ - have_, n - pos);
                std::memcpy(scratch_ + have_, input.data() + pos, take);
                have_ += take;
                pos += take;
                if (have_ < need_) return {pos, Event::kNeedMore};
                // Either moves on to the payload or raises need_ by 4 and stays in this state,
                // with the bytes already read kept in place.
                finish_header();
                break;
            }
            case State::kPayload: {
                // Zero for an empty message, which then completes without waiting for further
                // input.
                const size_t take = std::min<size_t>(payload_left_, n - pos);
                if (take > 0) {
                    if (in_progress_bytes_ + take > limits_.max_in_progress_bytes)
                        throw ProtocolError("more than " + std::to_string(limits_.max_in_progress_bytes) +
                                            " bytes of unfinished messages");
                    if (shared_) reserve_shared(take);
                    Bytes& buf = stream_->buffer;
                    // Doubling keeps repeated copying low, and the message's total caps it: a full
                    // 4,096-byte buffer receiving 4,096 more of 6,000 would grow to 6,000, not
                    // 8,192.
                    if (buf.capacity() < buf.size() + take) {
                        // Grow with the bytes that arrived, never to a declared length up front.
                        buf.reserve(std::min<size_t>(stream_->total, std::max(buf.size() + take, buf.capacity() * 2)));
                    }
                    buf.insert(buf.end(), input.data() + pos, input.data() + pos + take);
                    // Counted after the copy, so a limit that throws leaves the totals equal to
                    // the bytes held.
                    in_progress_bytes_ += take;
                    peak_in_progress_bytes_ = std::max(peak_in_progress_bytes_, in_progress_bytes_);
                    if (shared_) shared_->used += take;
                    pos += take;
                    payload_left_ -= static_cast<uint32_t>(take);
                }
                if (payload_left_ > 0) return {pos, Event::kNeedMore};
                const bool message = complete_chunk();
                return {pos, message ? Event::kMessage : Event::kChunk};
            }
        }
    }
}

// Makes sure `take` more bytes fit the shared budget but does not book them; feed() does that
// after the copy. A per_reader of 0 means no separate share.
void ChunkReader::reserve_shared(size_t take) {
    if (shared_->per_reader > 0 && in_progress_bytes_ + take > shared_->per_reader)
        throw ProtocolError("more than " + std::to_string(shared_->per_reader) +
                            " bytes of unfinished messages, this connection's part of the shared budget");
    if (shared_->used + take <= shared_->limit) return;
    // Just the overrun is asked for: with 900 used, 200 to add and a limit of 1,000, that is 100.
    const size_t need = shared_->used + take - shared_->limit;
    // The total is read again after make_room, so its returning true is not enough unless the
    // space is really there.
    if (!shared_->make_room || !shared_->make_room(need, in_progress_bytes_) || shared_->used + take > shared_->limit)
        throw ProtocolError("unfinished messages of all connections would pass " + std::to_string(shared_->limit) +
                            " bytes");
}

ChunkReader::StreamState* ChunkReader::find_stream(uint32_t cs_id) {
    if (cs_id < std::size(slot_)) {
        // A slot holds the stream's index plus one, so 0 can mean none. Other ids are found by the
        // scan below.
        if (slot_[cs_id] != 0) return &streams_[slot_[cs_id] - 1].state;
        // Below 255 streams every low id seen has its slot.
        if (streams_.size() < 255) return nullptr;
    }
    for (Stream& s : streams_)
        if (s.cs_id == cs_id) return &s.state;
    return nullptr;
}

bool ChunkReader::start_chunk() {
    ++chunk_count_;
    StreamState* found = find_stream(cs_id_);
    // A type-3 chunk inherits its whole header, so without an earlier one its length is unknown.
    // Types 1 and 2 are let through and build on a default header.
    if (fmt_ == 3 && (found == nullptr || !found->has_header)) {
        state_ = State::kBasic;
        return false;
    }
    if (found == nullptr) {
        if (streams_.size() >= limits_.max_chunk_streams)
            throw ProtocolError("more than " + std::to_string(limits_.max_chunk_streams) + " chunk streams");
        // Room for a handful up front: the entries move only while the first few streams appear.
        if (streams_.empty()) streams_.reserve(std::min<size_t>(limits_.max_chunk_streams, 8));
        // Growth can move the entries, so stream_ is set anew for each chunk, after this step.
        found = &streams_.emplace_back(Stream{cs_id_, StreamState{}}).state;
        if (cs_id_ < std::size(slot_) && streams_.size() <= 255) slot_[cs_id_] = static_cast<uint8_t>(streams_.size());
    }
    stream_ = found;
    have_ = 0;
    ext_pending_ = false;
    need_ = header_size(fmt_);
    // After an extended timestamp, type-3 chunks on the stream repeat its 4 bytes; left unread,
    // they would be taken for payload.
    if (fmt_ == 3 && stream_->extended) need_ = 4;
    if (need_ == 0) {
        finish_header();
    } else {
        state_ = State::kHeader;
    }
    return true;
}

void ChunkReader::finish_header() {
    StreamState& s = *stream_;
    if (fmt_ == 3) {
        // The 4 repeated extended-timestamp bytes (if any) are dropped. A type-3 chunk that begins a
        // new message repeats the previous delta, as RTMP senders (ffmpeg among them) expect.
        if (s.remaining == 0) s.header.timestamp += s.last_delta;
        begin_payload();
        return;
    }
    if (!ext_pending_) {
        const uint32_t field = be24(scratch_);
        if (field == kExtendedMark) {
            ext_pending_ = true;
            need_ += 4;
            state_ = State::kHeader;
            return;
        }
    }
    const size_t hs = header_size(fmt_);
    const bool extended = ext_pending_;
    const uint32_t field = extended ? be32(scratch_ + hs) : be24(scratch_);
    // Starts from the previous header, so fields that a shorter type omits keep their values.
    ChunkHeader h = s.header;
    if (fmt_ == 0) {
        h.timestamp = field;
        s.last_delta = 0;
    } else {
        h.timestamp += field;
        // Kept for type-3 chunks that start a message: a delta of 20 after 1000 gives 1020, and
        // the next such chunk gives 1040.
        s.last_delta = field;
    }
    if (fmt_ <= 1) {
        h.msg_length = be24(scratch_ + 3);
        h.msg_type = scratch_[6];
    }
    if (fmt_ == 0) h.msg_stream_id = le32(scratch_ + 7);
    s.header = h;
    s.has_header = true;
    s.extended = extended;
    ext_pending_ = false;
    begin_payload();
}

void ChunkReader::begin_payload() {
    StreamState& s = *stream_;
    s.has_header = true;
    // Nothing remaining means a new message starts here. Otherwise the chunk continues the current
    // one, and its buffer and total stay as they were.
    if (s.remaining == 0) {
        if (s.header.msg_length > 0) {
            if (streams_in_progress_ >= limits_.max_streams_in_progress)
                throw ProtocolError("more than " + std::to_string(limits_.max_streams_in_progress) +
                                    " chunk streams with unfinished messages");
            ++streams_in_progress_;
        }
        s.buffer.clear();
        // The swap leaves spare_ empty, so the buffer has one owner.
        if (s.header.msg_length > 0 && s.buffer.capacity() == 0) s.buffer.swap(spare_);
        s.remaining = s.header.msg_length;
        s.total = s.header.msg_length;
    }
    // A 300-byte message at chunk size 128 comes in payloads of 128, 128 and 44.
    chunk_payload_ = std::min(s.remaining, chunk_size_);
    payload_left_ = chunk_payload_;
    state_ = State::kPayload;
}

bool ChunkReader::complete_chunk() {
    StreamState& s = *stream_;
    state_ = State::kBasic;
    s.remaining -= chunk_payload_;
    if (s.remaining > 0) return false;
    // Empty messages were not counted at the start, so they are not taken off here.
    if (s.total > 0) --streams_in_progress_;
    // Done before the move below, while the buffer still knows its size. A finished message no
    // longer counts as in progress.
    in_progress_bytes_ -= s.buffer.size();
    if (shared_) shared_->used -= std::min(shared_->used, s.buffer.size());
    ready_.cs_id = cs_id_;
    ready_.header = s.header;
    // The next finished message overwrites ready_, so the body must be taken before feeding on.
    ready_.body = std::move(s.buffer);
    // A fresh buffer has no capacity, which is what begin_payload tests before taking the spare
    // one.
    s.buffer = Bytes();
    return true;
}

}  // namespace tv::rtmp
