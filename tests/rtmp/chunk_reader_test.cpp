#include "rtmp/chunk_reader.h"

#include <numeric>

#include <gtest/gtest.h>

#include "rtmp/chunk_writer.h"
#include "rtmp/test_bytes.h"

using namespace tv;
using namespace tv::rtmp;
using tv::test::concat;
using tv::test::hex;

namespace {

struct Parsed {
    std::vector<Message> messages;
    uint64_t chunks = 0;  // chunks that ended (refused ones not included)
    uint64_t refused = 0;
};

// Feeds `bytes` in pieces of `step` bytes (0: all at once), applying Set Chunk Size as the
// connection does, so the split points can never change the result.
Parsed parse(const Bytes& bytes, size_t step = 0, ChunkReaderLimits limits = {}) {
    ChunkReader reader(limits);
    Parsed out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t len = step == 0 ? bytes.size() - pos : std::min(step, bytes.size() - pos);
        std::span<const uint8_t> piece(bytes.data() + pos, len);
        size_t used = 0;
        while (true) {
            auto r = reader.feed(piece.subspan(used));
            used += r.consumed;
            if (r.event == ChunkReader::Event::kNeedMore) break;
            if (r.event == ChunkReader::Event::kRefused) {
                ++out.refused;
                continue;
            }
            ++out.chunks;
            if (r.event == ChunkReader::Event::kMessage) {
                Message m = reader.take_message();
                if (m.header.msg_type == MSG_SET_CHUNK_SIZE && m.body.size() == 4)
                    reader.set_chunk_size((uint32_t{m.body[0]} << 24) | (uint32_t{m.body[1]} << 16) |
                                          (uint32_t{m.body[2]} << 8) | m.body[3]);
                out.messages.push_back(std::move(m));
            }
        }
        pos += len;
    }
    return out;
}

Bytes pattern(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), seed);
    return b;
}

void expect_same_any_split(const Bytes& wire) {
    Parsed whole = parse(wire);
    for (size_t step : {1, 2, 3, 7, 13}) {
        Parsed split = parse(wire, step);
        ASSERT_EQ(split.messages.size(), whole.messages.size()) << "step " << step;
        for (size_t i = 0; i < whole.messages.size(); ++i) {
            EXPECT_EQ(split.messages[i].body, whole.messages[i].body) << "step " << step;
            EXPECT_EQ(split.messages[i].header.timestamp, whole.messages[i].header.timestamp);
        }
    }
}

}  // namespace

TEST(ChunkReader, BasicHeaderForms) {
    struct Case {
        const char* label;
        const char* bytes;
        uint32_t cs_id;
        uint8_t fmt;
    };
    const Case cases[] = {
        {"one byte", "03 000000 000000 14 00000000", 3, 0},
        {"two bytes: 0 then 5 gives 69", "00 05 000000 000000 14 00000000", 69, 0},
        {"two bytes upper end 319", "00 ff 000000 000000 14 00000000", 319, 0},
        {"three bytes: 1 then 10 02 gives 592", "41 10 02 000000 000000 14", 592, 1},
        {"three bytes upper end 65599", "41 ff ff 000000 000000 14", 65599, 1},
    };
    for (const auto& c : cases) {
        ChunkReader reader;
        Bytes wire = hex(c.bytes);
        auto r = reader.feed(wire);
        ASSERT_EQ(r.event, ChunkReader::Event::kMessage) << c.label;
        EXPECT_EQ(r.consumed, wire.size()) << c.label;
        EXPECT_EQ(reader.last_cs_id(), c.cs_id) << c.label;
        EXPECT_EQ(reader.last_fmt(), c.fmt) << c.label;
        EXPECT_EQ(reader.take_message().cs_id, c.cs_id) << c.label;
    }
}

TEST(ChunkReader, HeaderTypesAndDeltas) {
    // cs 4: type 0 at ts 1000; type 1 delta 40 (new length/type); type 2 delta 33; type 3 new
    // message repeats the last delta (33); then a type 0 resets the delta so type 3 adds 0.
    Bytes wire = concat({
        hex("04 0003e8 000002 09 01000000 aa bb"),
        hex("44 000028 000001 08 cc"),
        hex("84 000021 dd"),
        hex("c4 ee"),
        hex("04 000064 000001 09 01000000 11"),
        hex("c4 22"),
    });
    Parsed p = parse(wire);
    ASSERT_EQ(p.messages.size(), 6u);
    const int64_t ts[] = {1000, 1040, 1073, 1106, 100, 100};
    const uint8_t types[] = {9, 8, 8, 8, 9, 9};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(p.messages[i].header.timestamp, ts[i]) << i;
        EXPECT_EQ(p.messages[i].header.msg_type, types[i]) << i;
        EXPECT_EQ(p.messages[i].header.msg_stream_id, 1u) << "type 1/2/3 keep the message stream id, " << i;
    }
    EXPECT_EQ(p.messages[0].body, hex("aa bb"));
    EXPECT_EQ(p.messages[3].body, hex("ee"));
    expect_same_any_split(wire);
}

TEST(ChunkReader, ExtendedTimestamps) {
    // Type 0 with an extended timestamp, continued by type-3 chunks that repeat the 4 bytes.
    Bytes body = pattern(300);
    Bytes wire = concat({hex("05 ffffff 00012c 09 01000000 01312d00"), Bytes(body.begin(), body.begin() + 128),
                         hex("c5 01312d00"), Bytes(body.begin() + 128, body.begin() + 256), hex("c5 01312d00"),
                         Bytes(body.begin() + 256, body.end()),
                         // A type-1 extended delta, then a type-3 new message repeating it (4 bytes again).
                         hex("45 ffffff 000001 09 01000000 aa"), hex("c5 01000000 bb")});
    Parsed p = parse(wire);
    ASSERT_EQ(p.messages.size(), 3u);
    EXPECT_EQ(p.messages[0].header.timestamp, 0x01312D00);
    EXPECT_EQ(p.messages[0].body, body);
    EXPECT_EQ(p.messages[1].header.timestamp, 0x01312D00 + 0xFFFFFF + 1);
    EXPECT_EQ(p.messages[2].header.timestamp, 0x01312D00 + 2 * 0x01000000);
    EXPECT_EQ(p.messages[2].body, hex("bb"));
    expect_same_any_split(wire);

    // The writer's extended framing reads back intact.
    Bytes big = pattern(10000, 7);
    Bytes framed = encode_message({6, 9, 1, 0xFFFFFFFF}, big, 128);
    Parsed q = parse(framed);
    ASSERT_EQ(q.messages.size(), 1u);
    EXPECT_EQ(q.messages[0].body, big);
    EXPECT_EQ(q.messages[0].header.timestamp, 0xFFFFFFFF);
}

TEST(ChunkReader, TimestampsDoNotWrapAt32Bits) {
    Bytes wire = concat({hex("04 ffffff 000001 09 01000000 ffffff00 aa"), hex("84 ffffff 00000200 bb")});
    Parsed p = parse(wire);
    ASSERT_EQ(p.messages.size(), 2u);
    EXPECT_EQ(p.messages[1].header.timestamp, int64_t{0xFFFFFF00} + 0x200);
}

TEST(ChunkReader, MessageLengthsAroundTheChunkSize) {
    struct Case {
        const char* label;
        size_t length;
        uint64_t chunks;
    };
    const Case cases[] = {{"zero length", 0, 1}, {"exactly the chunk size", 128, 1}, {"one byte more", 129, 2}};
    for (const auto& c : cases) {
        Bytes body = pattern(c.length);
        Bytes wire = encode_message({3, 9, 1, 5}, body, 128);
        Parsed p = parse(wire);
        ASSERT_EQ(p.messages.size(), 1u) << c.label;
        EXPECT_EQ(p.messages[0].body, body) << c.label;
        EXPECT_EQ(p.chunks, c.chunks) << c.label;
    }
    // The one-byte continuation is a single 0xC3 then the byte.
    Bytes wire = encode_message({3, 9, 1, 5}, pattern(129), 128);
    EXPECT_EQ(wire[12 + 128], 0xC3);
    EXPECT_EQ(wire.size(), 12u + 128 + 1 + 1);
}

TEST(ChunkReader, SetChunkSizeAppliesToTheNextChunk) {
    Bytes body = pattern(300);
    Bytes wire = concat({encode_message({2, 1, 0, 0}, hex("00 00 01 00"), 128), encode_message({4, 9, 1, 0}, body, 256)});
    Parsed p = parse(wire);
    ASSERT_EQ(p.messages.size(), 2u);
    EXPECT_EQ(p.messages[1].body, body);
    EXPECT_EQ(p.chunks, 3u);
    expect_same_any_split(wire);
}

TEST(ChunkReader, InterleavedChunkStreams) {
    Bytes video = pattern(300, 1), audio = pattern(200, 100);
    Bytes wire = concat({
        hex("06 000010 00012c 09 01000000"), Bytes(video.begin(), video.begin() + 128),
        hex("04 000010 0000c8 08 01000000"), Bytes(audio.begin(), audio.begin() + 128),
        hex("c6"), Bytes(video.begin() + 128, video.begin() + 256),
        hex("c4"), Bytes(audio.begin() + 128, audio.end()),
        hex("c6"), Bytes(video.begin() + 256, video.end()),
    });
    Parsed p = parse(wire);
    ASSERT_EQ(p.messages.size(), 2u);
    EXPECT_EQ(p.messages[0].header.msg_type, MSG_AUDIO);
    EXPECT_EQ(p.messages[0].body, audio);
    EXPECT_EQ(p.messages[1].header.msg_type, MSG_VIDEO);
    EXPECT_EQ(p.messages[1].body, video);
    expect_same_any_split(wire);
}

// A basic header in the one-, two- or three-byte form.
static Bytes basic_header(uint8_t fmt, uint32_t cs_id, int form) {
    const uint8_t top = static_cast<uint8_t>(fmt << 6);
    if (form == 1) return {static_cast<uint8_t>(top | cs_id)};
    if (form == 2) return {top, static_cast<uint8_t>(cs_id - 64)};
    return {static_cast<uint8_t>(top | 1), static_cast<uint8_t>((cs_id - 64) & 0xFF), static_cast<uint8_t>((cs_id - 64) >> 8)};
}

TEST(ChunkReader, EveryChunkStreamIdKeepsItsOwnState) {
    // Ids of each basic-header form, the ends of each range, and one id written in two forms: all
    // first chunks, then all continuations, so each continuation must find its own stream.
    struct Case {
        uint32_t cs_id;
        int first_form, next_form;
    };
    const Case cases[] = {{2, 1, 1}, {63, 1, 1}, {64, 2, 2}, {319, 2, 3}, {320, 3, 3}, {65599, 3, 3}, {100, 2, 3}};
    Bytes wire;
    for (size_t i = 0; i < std::size(cases); ++i)
        wire = concat({wire, basic_header(0, cases[i].cs_id, cases[i].first_form), hex("000000 0000c8 09 01000000"),
                       pattern(128, static_cast<uint8_t>(i))});
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Bytes rest = pattern(200, static_cast<uint8_t>(i));
        wire = concat({wire, basic_header(3, cases[i].cs_id, cases[i].next_form), Bytes(rest.begin() + 128, rest.end())});
    }
    Parsed p = parse(wire);
    ASSERT_EQ(p.messages.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(p.messages[i].cs_id, cases[i].cs_id);
        EXPECT_EQ(p.messages[i].body, pattern(200, static_cast<uint8_t>(i))) << "chunk stream " << cases[i].cs_id;
    }
    expect_same_any_split(wire);

    // Dropping the unfinished messages forgets every header: a continuation is refused again.
    ChunkReader r;
    EXPECT_EQ(r.feed(concat({hex("02 000000 000004 01 00000000"), hex("00000080")})).event, ChunkReader::Event::kMessage);
    r.drop_unfinished();
    EXPECT_EQ(r.chunk_streams(), 0u);
    EXPECT_EQ(r.feed(hex("c2")).event, ChunkReader::Event::kRefused);

    // Past 255 chunk streams (a reader allowed that many), low ids are still told apart.
    ChunkReaderLimits many;
    many.max_chunk_streams = 400;
    Bytes crowd;
    for (uint32_t cs = 64; cs < 64 + 300; ++cs)
        crowd = concat({crowd, basic_header(0, cs, 3), hex("000000 000000 12 01000000")});
    crowd = concat({crowd, hex("05 000000 0000c8 09 01000000"), pattern(128), hex("c5"), Bytes(72, 0xee), hex("c6")});
    Parsed q = parse(crowd, 0, many);
    ASSERT_EQ(q.messages.size(), 301u);
    EXPECT_EQ(q.messages.back().cs_id, 5u);
    EXPECT_EQ(q.messages.back().body.size(), 200u);
    EXPECT_EQ(q.refused, 1u) << "chunk stream 6 never started";
}

TEST(ChunkReader, ReusedBodiesCarryNothingOver) {
    // Bodies handed back are filled again from empty, whatever their size, and count only the
    // bytes that arrived.
    ChunkReader r;
    auto message = [&](size_t length, uint8_t seed) {
        const Bytes body = pattern(length, seed);
        Bytes wire = concat({hex("04 000000"), Bytes{0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)},
                             hex("09 01000000")});
        for (size_t at = 0; at < length; at += 128) {
            if (at > 0) wire.push_back(0xc4);
            wire.insert(wire.end(), body.begin() + at, body.begin() + std::min(length, at + 128));
        }
        return wire;
    };
    auto read_one = [&](const Bytes& wire) {
        size_t pos = 0;
        while (true) {
            auto res = r.feed(std::span<const uint8_t>(wire).subspan(pos));
            pos += res.consumed;
            if (res.event == ChunkReader::Event::kMessage) return r.take_message();
            if (res.event == ChunkReader::Event::kNeedMore) {
                ADD_FAILURE() << "message incomplete";
                return Message{};
            }
        }
    };
    Message big = read_one(message(300, 1));
    EXPECT_EQ(big.body, pattern(300, 1));
    const uint8_t* reused = big.body.data();
    r.recycle(std::move(big.body));

    Message small = read_one(message(100, 50));
    EXPECT_EQ(small.body, pattern(100, 50));
    EXPECT_EQ(small.body.data(), reused) << "the handed-back body was filled again";
    r.recycle(std::move(small.body));
    EXPECT_EQ(read_one(message(1000, 7)).body, pattern(1000, 7));
    EXPECT_TRUE(read_one(hex("04 000000 000000 09 01000000")).body.empty());

    const Bytes part = message(200, 3);
    r.feed(Bytes(part.begin(), part.begin() + 12 + 50));
    EXPECT_EQ(r.in_progress_bytes(), 50u);
}

TEST(ChunkReader, HeaderWithoutPreviousOnTheChunkStream) {
    // Type 3 with no header: refused, nothing of its payload is read; the next byte is a new chunk.
    // Type 2 with no header: a zero-length message of type 0.
    Bytes wire = concat({hex("c7"), hex("87 000005"), hex("03 000000 000001 14 00000000 aa")});
    Parsed p = parse(wire);
    EXPECT_EQ(p.refused, 1u);
    ASSERT_EQ(p.messages.size(), 2u);
    EXPECT_EQ(p.messages[0].header.msg_type, 0);
    EXPECT_EQ(p.messages[0].header.timestamp, 5);
    EXPECT_TRUE(p.messages[0].body.empty());
    EXPECT_EQ(p.messages[1].body, hex("aa"));
}

TEST(ChunkReader, NewFullHeaderDuringAMessageContinuesIt) {
    // A type-0 header mid-message appends its payload to the unfinished message, which takes the
    // last header's type, stream and timestamp.
    ChunkReader reader;
    reader.set_chunk_size(2);
    std::vector<Message> got;
    size_t pos = 0;
    Bytes wire2 = concat({hex("04 000001 000003 09 01000000 aa bb"), hex("04 000007 000099 08 02000000 cc")});
    while (pos < wire2.size()) {
        auto r = reader.feed(std::span<const uint8_t>(wire2).subspan(pos));
        pos += r.consumed;
        if (r.event == ChunkReader::Event::kMessage) got.push_back(reader.take_message());
        if (r.event == ChunkReader::Event::kNeedMore) break;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, hex("aa bb cc"));
    EXPECT_EQ(got[0].header.msg_type, 8);
    EXPECT_EQ(got[0].header.msg_stream_id, 2u);
    EXPECT_EQ(got[0].header.timestamp, 7);
}

TEST(ChunkReader, BoundsOnThePeer) {
    ChunkReader reader;
    EXPECT_THROW(reader.set_chunk_size(0), ProtocolError);
    EXPECT_THROW(reader.set_chunk_size(0x80000000u), ProtocolError);
    reader.set_chunk_size(0x7FFFFFFF);
    EXPECT_EQ(reader.chunk_size(), 0xFFFFFFu);
    reader.set_chunk_size(1);
    EXPECT_EQ(reader.chunk_size(), 1u);

    // A declared 16 MiB message holds only the bytes that arrived.
    {
        ChunkReader r;
        Bytes wire = concat({hex("04 000000 ffffff 09 01000000"), pattern(128)});
        r.feed(wire);
        EXPECT_EQ(r.in_progress_bytes(), 128u);
        EXPECT_EQ(r.streams_in_progress(), 1u);
    }
    // More chunk streams with unfinished messages than allowed.
    {
        ChunkReader r(ChunkReaderLimits{1 << 20, 4});
        Bytes wire;
        for (int cs = 10; cs < 15; ++cs) {
            Bytes c = concat({hex("00"), Bytes{static_cast<uint8_t>(cs)}, hex("000000 000100 09 01000000"), pattern(128)});
            wire.insert(wire.end(), c.begin(), c.end());
        }
        EXPECT_THROW(parse(wire, 0, ChunkReaderLimits{1 << 20, 4}), ProtocolError);
        EXPECT_NO_THROW(parse(Bytes(wire.begin(), wire.begin() + 4 * (2 + 11 + 128)), 0, ChunkReaderLimits{1 << 20, 4}));
    }
    // Unfinished bytes across chunk streams.
    {
        Bytes wire;
        for (int cs = 3; cs < 6; ++cs) {
            Bytes c = concat({Bytes{static_cast<uint8_t>(cs)}, hex("000000 000100 09 01000000"), pattern(128)});
            wire.insert(wire.end(), c.begin(), c.end());
        }
        EXPECT_THROW(parse(wire, 0, ChunkReaderLimits{300, 64}), ProtocolError);
        EXPECT_NO_THROW(parse(wire, 0, ChunkReaderLimits{384, 64}));
    }
}

static std::shared_ptr<ByteBudget> budget_of(size_t limit, size_t per_reader = 0) {
    auto budget = std::make_shared<ByteBudget>();
    budget->limit = limit;
    budget->per_reader = per_reader;
    return budget;
}

TEST(ChunkReader, SharedBudgetAndChunkStreamCount) {
    // Readers of one server share the budget: the one that would pass it fails, and bytes come
    // back when a message completes, a reader drops its unfinished ones or goes away.
    {
        auto budget = budget_of(250);
        const Bytes first = concat({hex("04 000000 0000c8 09 01000000"), pattern(128)});  // 200 declared
        const Bytes other = concat({hex("04 000000 000100 09 01000000"), pattern(128)});  // 256 declared
        ChunkReader a(ChunkReaderLimits{}, budget), b(ChunkReaderLimits{}, budget);
        a.feed(first);
        b.feed(Bytes(other.begin(), other.begin() + 12 + 100));
        EXPECT_EQ(budget->used, 228u);
        EXPECT_THROW(b.feed(Bytes(other.begin() + 12 + 100, other.end())), ProtocolError);
        EXPECT_EQ(budget->used, 228u);
        b.drop_unfinished();
        EXPECT_EQ(budget->used, 128u);
        EXPECT_EQ(b.in_progress_bytes(), 0u);
        EXPECT_EQ(a.feed(concat({hex("c4"), pattern(72)})).event, ChunkReader::Event::kMessage);
        EXPECT_EQ(budget->used, 0u) << "the completed message gave its bytes back";
        {
            ChunkReader c(ChunkReaderLimits{}, budget);
            c.feed(Bytes(other.begin(), other.begin() + 12 + 100));
            EXPECT_EQ(budget->used, 100u);
        }
        EXPECT_EQ(budget->used, 0u);
    }
    // One reader holds its part of the budget at most, however much of the whole is free.
    {
        auto budget = budget_of(1000, 150);
        const Bytes first = concat({hex("04 000000 0000c8 09 01000000"), pattern(128)});  // 200 declared
        ChunkReader a(ChunkReaderLimits{}, budget);
        a.feed(first);
        EXPECT_THROW(a.feed(concat({hex("c4"), pattern(72)})), ProtocolError);
        EXPECT_EQ(budget->used, 128u);
    }
    // Past the limit, the budget's keeper is asked for room before the asker fails: it learns
    // what is missing and what the asker holds, and frees it by dropping another reader.
    {
        auto budget = budget_of(250);
        const Bytes first = concat({hex("04 000000 0000c8 09 01000000"), pattern(128)});
        const Bytes other = concat({hex("04 000000 000100 09 01000000"), pattern(128)});
        ChunkReader a(ChunkReaderLimits{}, budget), b(ChunkReaderLimits{}, budget);
        a.feed(first);
        b.feed(Bytes(other.begin(), other.begin() + 12 + 100));
        std::vector<std::pair<size_t, size_t>> asked;
        budget->make_room = [&](size_t need, size_t asker_holds) {
            asked.emplace_back(need, asker_holds);
            a.drop_unfinished();
            return true;
        };
        EXPECT_NO_THROW(b.feed(Bytes(other.begin() + 12 + 100, other.end())));
        EXPECT_EQ(asked, (std::vector<std::pair<size_t, size_t>>{{6, 100}}));
        EXPECT_EQ(budget->used, 128u);
        EXPECT_EQ(a.in_progress_bytes(), 0u);
        budget->make_room = [](size_t, size_t) { return false; };
        EXPECT_THROW(a.feed(first), ProtocolError) << "no room made: the asker fails";
    }
    // Zero-length messages on ever new chunk streams: state is kept for a bounded number only.
    {
        Bytes wire;
        for (uint32_t cs = 64; cs < 64 + 300; ++cs) {
            const Bytes c = concat({Bytes{0x01, static_cast<uint8_t>((cs - 64) & 0xFF), static_cast<uint8_t>((cs - 64) >> 8)},
                                    hex("000000 000000 12 01000000")});
            wire.insert(wire.end(), c.begin(), c.end());
        }
        const size_t one = wire.size() / 300;
        EXPECT_NO_THROW(parse(Bytes(wire.begin(), wire.begin() + static_cast<ptrdiff_t>(kMaxChunkStreams * one))));
        EXPECT_THROW(parse(wire), ProtocolError);
        ChunkReader r;
        try {
            for (size_t pos = 0; pos < wire.size();) pos += r.feed(std::span<const uint8_t>(wire).subspan(pos)).consumed;
        } catch (const ProtocolError&) {
        }
        EXPECT_EQ(r.chunk_streams(), kMaxChunkStreams);
    }
}
