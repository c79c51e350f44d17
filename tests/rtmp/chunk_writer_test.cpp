/*
 * Checks how a message is split into chunks, comparing encode_message with hand-written wire bytes
 * and frame_message with encode_message. The framing keeps headers apart from the body and refers
 * to both by offset, so one test joins the pieces again to show that both routes agree. The last
 * test covers arguments that must be refused.
 */
#include "rtmp/chunk_writer.h"

#include <numeric>

#include <gtest/gtest.h>

#include "rtmp/test_bytes.h"

using namespace tv;
using namespace tv::rtmp;
using tv::test::concat;
using tv::test::hex;
using tv::test::to_hex;

namespace {

// Values wrap from 255 to 0, so byte i is i modulo 256.
Bytes pattern(size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), uint8_t{0});
    return b;
}

Bytes slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

}  // namespace

TEST(ChunkWriter, ThreeHundredBytesAtChunkSize128) {
    Bytes body = pattern(300);
    MessageHeader h{2, 20, 0, 0};
    Bytes wire = encode_message(h, body, 128);
    // 300 bytes split into 128 + 128 + 44. Each continuation starts with c2, header type 3 in the
    // top two bits and chunk stream 2 in the low six.
    Bytes expected = concat({hex("02 000000 00012c 14 00000000"), slice(body, 0, 128), hex("c2"),
                             slice(body, 128, 128), hex("c2"), slice(body, 256, 44)});
    EXPECT_EQ(wire, expected);
    EXPECT_EQ(wire.size(), 12u + 300u + 2u);
}

TEST(ChunkWriter, HeaderFieldsAndSmallBodies) {
    struct Case {
        const char* label;
        MessageHeader header;
        Bytes body;
        uint32_t chunk_size;
        const char* expected;
    };
    // A timestamp of 0xFFFFFF or more puts ffffff in the three-byte field and the real value in
    // four bytes after the header. 0xFFFFFF itself must be extended, since the field could not
    // otherwise tell it from the mark.
    const Case cases[] = {
        {"empty body is the header alone", {2, 20, 0, 0}, {}, 128, "02 000000 000000 14 00000000"},
        {"user control stream begin 1", {2, 4, 0, 0}, hex("0000 00000001"), 128,
         "02 000000 000006 04 00000000 0000 00000001"},
        {"stream id little-endian, timestamp big-endian", {6, 9, 0x01020304, 0x000A0B0C}, hex("aa"), 128,
         "06 0a0b0c 000001 09 04030201 aa"},
        {"length exactly the chunk size needs no continuation", {3, 8, 1, 5}, hex("01 02 03 04"), 4,
         "03 000005 000004 08 01000000 01020304"},
        {"one byte more needs one continuation", {3, 8, 1, 5}, hex("01 02 03 04 05"), 4,
         "03 000005 000005 08 01000000 01020304 c3 05"},
        {"timestamp just under the mark", {4, 9, 1, 0xFFFFFE}, hex("aa"), 128, "04 fffffe 000001 09 01000000 aa"},
        {"timestamp at the mark is extended", {4, 9, 1, 0xFFFFFF}, hex("aa"), 128,
         "04 ffffff 000001 09 01000000 00ffffff aa"},
        {"extended timestamp repeats on continuations", {4, 9, 1, 0x01312D00}, hex("aa bb cc"), 2,
         "04 ffffff 000003 09 01000000 01312d00 aabb c4 01312d00 cc"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(encode_message(c.header, c.body, c.chunk_size)), to_hex(hex(c.expected))) << c.label;
}

TEST(ChunkWriter, FramedPiecesDescribeTheSameBytes) {
    Bytes body = pattern(10000);
    MessageHeader h{5, 9, 1, 0x2000000};
    FramedMessage f = frame_message(h, body.size(), 4096);
    ASSERT_EQ(f.pieces.size(), 3u);
    // The timestamp is past the mark, so the first header is 12 + 4 bytes and a continuation 1 +
    // 4.
    EXPECT_EQ(f.pieces[0].header_size, 16u);
    EXPECT_EQ(f.pieces[1].header_size, 5u);
    EXPECT_EQ(f.pieces[2].body_offset, 8192u);
    EXPECT_EQ(f.pieces[2].body_size, 10000u - 8192u);
    Bytes joined;
    // Header offsets index f.headers and body offsets index the caller's body; alternating them in
    // piece order rebuilds the wire.
    for (const auto& p : f.pieces) {
        joined.insert(joined.end(), f.headers.begin() + p.header_offset, f.headers.begin() + p.header_offset + p.header_size);
        joined.insert(joined.end(), body.begin() + p.body_offset, body.begin() + p.body_offset + p.body_size);
    }
    EXPECT_EQ(joined, encode_message(h, body, 4096));
}

TEST(ChunkWriter, RefusesWhatCannotBeFramed) {
    // One more than a three-byte length can hold. Only the size is passed, so no 16 MiB body is
    // needed.
    EXPECT_THROW(frame_message({2, 9, 1, 0}, 0x1000000, 4096), std::length_error);
    EXPECT_NO_THROW(frame_message({2, 9, 1, 0}, 0xFFFFFF, 4096));
    EXPECT_THROW(frame_message({2, 9, 1, 0}, 10, 0), std::invalid_argument);
    // The one-byte header has six bits for the chunk stream id: 0 and 1 there announce longer
    // forms, and 64 does not fit.
    EXPECT_THROW(frame_message({1, 9, 1, 0}, 10, 128), std::invalid_argument);
    EXPECT_THROW(frame_message({64, 9, 1, 0}, 10, 128), std::invalid_argument);
}
