/*
 * Checks the exact bytes of the RTMP server's replies and how it reads incoming commands. Reply
 * bodies are compared with hand-written hex or with bodies put together piece by piece; command
 * parsing runs through tables of complete, cut-off and malformed AMF0 input; the handshake blocks
 * are checked by offset. The cases share no state, so each test stands alone and a table row can
 * be added without touching the others.
 */
#include "rtmp/commands.h"

#include <cmath>

#include <gtest/gtest.h>

#include "rtmp/handshake.h"
#include "rtmp/test_bytes.h"

using namespace tv;
using namespace tv::rtmp;
using tv::test::concat;
using tv::test::hex;
using tv::test::to_hex;

namespace {

// Encodes a full AMF0 string value: marker 02, a two-byte big-endian length, then the bytes.
// Object keys carry no marker, so the expected bodies below spell them as a hex length plus
// to_bytes instead.
Bytes str(std::string_view s) {
    Bytes b;
    amf0::put_string(b, s);
    return b;
}
Bytes num(double n) {
    Bytes b;
    amf0::put_number(b, n);
    return b;
}

}  // namespace

TEST(Commands, ReplyBodiesByteForByte) {
    struct Case {
        const char* label;
        Bytes body;
        const char* expected;
    };
    // An absent argument is written as null (05). Empty objects differ by position: as props they
    // also become null, but as info they stay an object, 03 followed by the end mark 000009. The
    // integer bodies are big-endian: 2500000 is 0x2625a0, padded to four bytes as 00 26 25 a0.
    const Case cases[] = {
        {"createStream txn 2", commands::result_body(2, std::nullopt, 1.0),
         "02 0007 5f726573756c74 00 4000000000000000 05 00 3ff0000000000000"},
        {"releaseStream txn 3", commands::result_body(3, std::nullopt, {}),
         "02 0007 5f726573756c74 00 4008000000000000 05 05"},
        {"empty props give null, empty info an object", commands::result_body(1, amf0::Object{}, amf0::Object{}),
         "02 0007 5f726573756c74 00 3ff0000000000000 05 03 000009"},
        {"onStatus carries txn 0 and null", commands::status_body(amf0::Object{{{"a", "b"}}}),
         "02 0008 6f6e537461747573 00 0000000000000000 05 03 0001 61 02 0001 62 000009"},
        {"window ack 2500000", commands::u32_body(2500000), "00 26 25 a0"},
        {"peer bandwidth", commands::peer_bandwidth_body(2500000), "00 26 25 a0 02"},
        {"stream begin 1", commands::user_control_body(0, 1), "0000 00000001"},
        {"set chunk size 4096", commands::u32_body(4096), "00 00 10 00"},
    };
    // Expected text goes through hex and back, so the spaces that group its fields don't affect
    // the comparison.
    for (const auto& c : cases) EXPECT_EQ(to_hex(c.body), to_hex(hex(c.expected))) << c.label;

    Bytes connect = commands::result_body(1, commands::connect_props(), commands::connect_info());
    // 10 bytes of name, 9 of transaction number, 67 of props and 120 of info make 206.
    EXPECT_EQ(connect.size(), 206u);
    // Compared as one byte sequence, so the order of the properties matters as well as their
    // values.
    Bytes expected_connect = concat({
        str("_result"), num(1),
        hex("03"), hex("0006"), to_bytes("fmsVer"), str("FMS/3,5,7,7009"), hex("000c"), to_bytes("capabilities"),
        num(31), hex("0004"), to_bytes("mode"), num(1), hex("000009"),
        hex("03"), hex("0005"), to_bytes("level"), str("status"), hex("0004"), to_bytes("code"),
        str("NetConnection.Connect.Success"), hex("000b"), to_bytes("description"), str("Connection succeeded."),
        hex("000e"), to_bytes("objectEncoding"), num(0), hex("000009"),
    });
    EXPECT_EQ(connect, expected_connect);

    Bytes publish = commands::status_body(commands::publish_status());
    Bytes expected_publish = concat({str("onStatus"), num(0), hex("05 03"), hex("0005"), to_bytes("level"),
                                     str("status"), hex("0004"), to_bytes("code"), str("NetStream.Publish.Start"),
                                     hex("000b"), to_bytes("description"), str("Publishing started."), hex("000009")});
    EXPECT_EQ(publish, expected_publish);
}

TEST(Commands, ParseHead) {
    struct Case {
        const char* label;
        Bytes body;
        bool present;
        std::string name;
        int64_t txn;
    };
    // The name decides whether there is a head at all; a missing or cut number only makes the
    // transaction 0. Fractions are cut toward zero, so -1.5 gives -1, not -2.
    const Case cases[] = {
        {"two bytes", hex("02 00"), false, "", 0},
        {"starts with a number", hex("00 3ff0000000000000"), false, "", 0},
        {"name past the end", hex("02 0005 61 62"), false, "", 0},
        {"empty name", hex("02 0000"), true, "", 0},
        {"connect 1.0", concat({str("connect"), num(1)}), true, "connect", 1},
        {"2.9 truncates to 2", concat({str("x"), num(2.9)}), true, "x", 2},
        {"-1.5 truncates to -1", concat({str("x"), num(-1.5)}), true, "x", -1},
        {"null gives 0", concat({str("x"), hex("05")}), true, "x", 0},
        {"cut number gives 0", concat({str("x"), hex("00 3ff0")}), true, "x", 0},
    };
    for (const auto& c : cases) {
        auto head = commands::parse_head(c.body);
        ASSERT_EQ(head.has_value(), c.present) << c.label;
        if (!head) continue;
        EXPECT_EQ(head->name, c.name) << c.label;
        EXPECT_EQ(head->txn_id, c.txn) << c.label;
    }
    // NaN and 1e300 have no int64_t value, so they raise an exception instead of giving 0 as a cut
    // number does.
    EXPECT_THROW(commands::parse_head(concat({str("x"), num(std::nan(""))})), std::exception);
    EXPECT_THROW(commands::parse_head(concat({str("x"), num(1e300)})), std::exception);
    // c3 opens a two-byte UTF-8 sequence, but 28 cannot continue it. Here a bad name is an error,
    // while publish_name drops the bad bytes.
    EXPECT_THROW(commands::parse_head(hex("02 0002 c3 28")), commands::CommandError);
}

TEST(Commands, PublishName) {
    // Supplies the first two values, so each row using it starts at the third; the stream name is
    // the fourth.
    const Bytes head = concat({str("publish"), num(5)});
    struct Case {
        const char* label;
        Bytes body;
        std::optional<std::string> name;
    };
    // The name is found by position, whatever types precede it: string, boolean, null, "k" gives
    // "k". An empty string is still a name, distinct from nullopt, which means the fourth value is
    // missing, cut off or not a string.
    const Case cases[] = {
        {"usual form", concat({head, hex("05"), str("abcdefghijkl"), str("live")}), "abcdefghijkl"},
        {"object instead of null", concat({head, hex("03 000009"), str("key")}), "key"},
        {"object with content", concat({head, hex("03 0001 61 02 0001 62 000009"), str("key")}), "key"},
        {"fourth value a number", concat({head, hex("05"), num(1)}), std::nullopt},
        {"fourth value null", concat({head, hex("05 05")}), std::nullopt},
        {"only three values", concat({head, hex("05")}), std::nullopt},
        {"string past the end", concat({head, hex("05 02 0010 61 62")}), std::nullopt},
        {"empty string", concat({head, hex("05"), str("")}), ""},
        {"invalid utf-8 dropped", concat({head, hex("05 02 0004 61 ff 62 fe")}), "ab"},
        {"boolean counts as a value", concat({str("publish"), hex("01 01 05"), str("k")}), "k"},
        {"unknown bytes skipped", concat({str("publish"), hex("07 07"), num(1), hex("05"), str("k")}), "k"},
        {"object marker at the end counted without advancing", concat({str("publish"), num(1), hex("03 00")}),
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(commands::publish_name(c.body), c.name) << c.label;
}

TEST(Handshake, ServerBlocks) {
    // One version byte (3) followed by a 1536-byte block, hence 1537.
    Bytes s01 = handshake::s0_s1();
    ASSERT_EQ(s01.size(), 1537u);
    EXPECT_EQ(s01[0], 3);
    EXPECT_TRUE(std::all_of(s01.begin() + 1, s01.end(), [](uint8_t b) { return b == 0; }));

    Bytes c1(1536);
    // Neighbouring bytes differ and bytes 4 to 7 are nonzero (29, 36, 43, 50), so a shifted copy
    // or an unwritten zero field in S2 would show.
    for (size_t i = 0; i < c1.size(); ++i) c1[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes s2 = handshake::s2(c1);
    ASSERT_EQ(s2.size(), 1536u);
    EXPECT_TRUE(std::equal(s2.begin(), s2.begin() + 4, c1.begin()));
    // S2 echoes C1 except for these four bytes, which are zeroed.
    EXPECT_EQ(Bytes(s2.begin() + 4, s2.begin() + 8), Bytes(4, 0));
    EXPECT_TRUE(std::equal(s2.begin() + 8, s2.end(), c1.begin() + 8));
}
