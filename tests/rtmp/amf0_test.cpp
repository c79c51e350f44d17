/*
 * Checks the AMF0 encoder against literal bytes and the decoder against round trips, malformed
 * input and configured limits. Encoder cases compare hex text, while the round trip encodes,
 * decodes and encodes again so that bytes, not values, are compared. Failures are checked through
 * both the throwing and the quiet way of reading. The last test measures heap use with AllocMeter,
 * whose counters are shared by the whole test program, so its result depends on when the meter is
 * built.
 */
#include "rtmp/amf0.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "rtmp/alloc_meter.h"
#include "rtmp/test_bytes.h"

using namespace tv;
using namespace tv::amf0;
using tv::test::hex;
using tv::test::to_hex;

namespace {

// The vector keeps the properties in the order written, and the expected bytes below depend on
// that order.
Object obj(std::vector<Property> props) { return Object{std::move(props)}; }

}  // namespace

TEST(Amf0Encode, WorkedBytes) {
    struct Case {
        const char* label;
        Value value;
        const char* bytes;
    };
    // An object reads as 03, then entries, then 00 00 09: an empty key followed by the end marker.
    // Keys carry a two-byte length but no 02 marker, so "mode" is 00 04 6d 6f 64 65. The ECMA
    // array declares 7 entries but holds one, and the 7 is written unchanged.
    const Case cases[] = {
        {"string _result", Value("_result"), "02 00 07 5f 72 65 73 75 6c 74"},
        {"empty string", Value(""), "02 00 00"},
        {"utf-8 length counts bytes", Value("\xC3\xA9"), "02 00 02 c3 a9"},
        {"number 1", Value(1), "00 3f f0 00 00 00 00 00 00"},
        {"number 0", Value(0), "00 00 00 00 00 00 00 00 00"},
        {"number 31", Value(31), "00 40 3f 00 00 00 00 00 00"},
        {"object mode", Value(obj({{"mode", 1}})), "03 00 04 6d 6f 64 65 00 3f f0 00 00 00 00 00 00 00 00 09"},
        {"booleans and null", Value(obj({{"a", true}, {"b", false}, {"c", Null{}}})),
         "03 00 01 61 01 01 00 01 62 01 00 00 01 63 05 00 00 09"},
        {"empty object", Value(Object{}), "03 00 00 09"},
        {"null", Value(Null{}), "05"},
        {"ecma array keeps declared count", Value(EcmaArray{7, {{"w", 2}}}),
         "08 00 00 00 07 00 01 77 00 40 00 00 00 00 00 00 00 00 00 09"},
        {"strict array", Value(StrictArray{{Value(1), Value("x")}}),
         "0a 00 00 00 02 00 3f f0 00 00 00 00 00 00 02 00 01 78"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(encode(c.value)), to_hex(hex(c.bytes))) << c.label;
}

TEST(Amf0Encode, StringLengthLimit) {
    // 65535 is the most a two-byte length can state, so the output is one marker byte, FF FF and
    // the text.
    std::string max(65535, 'a');
    Bytes out = encode(Value(max));
    ASSERT_EQ(out.size(), 3u + 65535u);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0xFF);

    // The single AA byte is a sentinel shared by the three failing calls: a partial write by one
    // of them would show in the comparison at the end.
    Bytes untouched = {0xAA};
    EXPECT_THROW(put_string(untouched, std::string(65536, 'a')), EncodeError);
    EXPECT_THROW(put_key(untouched, std::string(65536, 'a')), EncodeError);
    // A failing value deep inside an object leaves the output as it was.
    EXPECT_THROW(put_value(untouched, Value(obj({{"ok", 1}, {"big", std::string(70000, 'b')}}))), EncodeError);
    EXPECT_EQ(untouched, Bytes{0xAA});
}

TEST(Amf0Decode, RoundTripKeepsOrderTypesAndBits) {
    double nan_with_payload;
    // A NaN with extra low bits set. It is copied in and out with memcpy because a NaN never
    // compares equal, even to itself, so only its bits can be checked.
    uint64_t bits = 0x7FF8000000000123ULL;
    std::memcpy(&nan_with_payload, &bits, 8);
    Value original(obj({
        {"zeta", 1.5},
        {"alpha", "text"},
        {"flag", true},
        {"nothing", Null{}},
        {"undef", Undefined{}},
        {"nested", obj({{"x", -0.0}, {"nan", nan_with_payload}})},
        {"meta", EcmaArray{99, {{"width", 1920}, {"height", 1080}}}},
        {"list", StrictArray{{Value(1), Value(Object{})}}},
        {"when", Date{1.7e12, -60}},
        {"long", LongString{"long text"}},
        {"ref", Reference{3}},
    }));
    // Comparing the two encodings covers what value equality would miss: NaN differs from itself,
    // and -0.0 equals 0.0.
    Bytes wire = encode(original);
    Decoder d(wire);
    Value back = d.read();
    EXPECT_TRUE(d.at_end());
    EXPECT_EQ(encode(back), wire);

    const auto& props = back.as<Object>().props;
    ASSERT_EQ(props.size(), 11u);
    EXPECT_EQ(props[0].key, "zeta");
    EXPECT_EQ(props[1].key, "alpha");
    // The array holds two entries but declared 99; the declared number must survive decoding
    // instead of being recomputed.
    EXPECT_EQ(props[6].value.as<EcmaArray>().declared_count, 99u);
    const auto& nested = props[5].value.as<Object>().props;
    EXPECT_TRUE(std::signbit(nested[0].value.as<double>()));
    uint64_t back_bits;
    double nan_back = nested[1].value.as<double>();
    std::memcpy(&back_bits, &nan_back, 8);
    EXPECT_EQ(back_bits, bits);
}

TEST(Amf0Decode, CommandSequence) {
    // A createStream reply: "_result", 2, null, 1.
    Bytes body = hex("02 00 07 5f 72 65 73 75 6c 74 00 40 00 00 00 00 00 00 00 05 00 3f f0 00 00 00 00 00 00");
    // The body is 10 + 9 + 1 + 9 bytes with nothing between the values, so a wrong length for one
    // value would shift those after it.
    auto values = decode_all(body);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].as<std::string>(), "_result");
    EXPECT_EQ(values[1].as<double>(), 2.0);
    EXPECT_TRUE(values[2].is<Null>());
    EXPECT_EQ(values[3].as<double>(), 1.0);
}

TEST(Amf0Decode, BooleanAnyNonZeroIsTrue) {
    EXPECT_TRUE(decode_all(hex("01 07"))[0].as<bool>());
    EXPECT_FALSE(decode_all(hex("01 00"))[0].as<bool>());
}

TEST(Amf0Decode, MalformedInputSaysWhereBothWays) {
    // read() throws the text try_read() leaves in error(), and both stop at the same position.
    struct Case {
        const char* label;
        const char* bytes;
        const char* error;
        size_t stop;
    };
    // The stop column is the position after failure, which can differ from the offset in the text.
    // An unsupported marker is named at its own offset but already consumed, so 05 ff reports
    // offset 1 and stops at 2. The strict array declaring 3 entries with one byte left reports its
    // own start, 0, and stops at 5, after the count.
    const Case cases[] = {
        {"empty number", "00 3f f0", "AMF0 number truncated at offset 1", 1},
        {"string past end", "02 00 05 61 62", "AMF0 string truncated at offset 3", 3},
        {"object without end", "03 00 01 61 05", "AMF0 value truncated at offset 5", 5},
        {"key past end", "03 00 09 61", "AMF0 string truncated at offset 3", 3},
        {"ecma count only", "08 00 00 00 01", "AMF0 value truncated at offset 5", 5},
        {"strict array count past the limit", "0a ff ff ff ff 05", "AMF0 strict array has too many entries", 5},
        {"strict array count beyond bytes", "0a 00 00 00 03 05", "AMF0 strict array truncated at offset 0", 5},
        {"long string past end", "0c 00 00 10 00 61", "AMF0 string truncated at offset 5", 5},
        {"lone object end", "09", "unsupported AMF0 marker 0x09 at offset 0", 1},
        {"typed object unsupported", "10 00 01 61", "unsupported AMF0 marker 0x10 at offset 0", 1},
        {"unknown marker", "11", "unsupported AMF0 marker 0x11 at offset 0", 1},
        {"unknown marker after a value", "05 ff", "unsupported AMF0 marker 0xff at offset 1", 2},
        {"boolean without byte", "01", "AMF0 value truncated at offset 1", 1},
        {"date without zone", "0b 00 00 00 00 00 00 00 00 01", "AMF0 value truncated at offset 9", 9},
    };
    for (const auto& c : cases) {
        const Bytes wire = hex(c.bytes);
        Decoder thrown(wire), quiet(wire);
        // Stays empty if nothing is thrown, so a case that wrongly decodes fails the comparison
        // below.
        std::string what;
        try {
            while (!thrown.at_end()) thrown.read();
        } catch (const DecodeError& e) {
            what = e.what();
        }
        EXPECT_EQ(what, c.error) << c.label;
        EXPECT_EQ(thrown.position(), c.stop) << c.label;
        // Reading repeats until a failure because an error may follow a good value, as in 05 ff.
        bool failed = false;
        while (!failed && !quiet.at_end()) failed = !quiet.try_read();
        EXPECT_TRUE(failed) << c.label;
        EXPECT_EQ(quiet.error(), c.error) << c.label;
        EXPECT_EQ(quiet.position(), c.stop) << c.label;
    }
}

TEST(Amf0Decode, LimitsBoundDepthAndItems) {
    // Each of the 40 levels opens an object with the one-letter key "k", whose value is the next
    // level; a null sits innermost.
    Bytes deep;
    for (int i = 0; i < 40; ++i) {
        deep.push_back(kObject);
        deep.push_back(0);
        deep.push_back(1);
        deep.push_back('k');
    }
    deep.push_back(kNull);
    // Each level is closed by an empty key and the end marker, so the input is well formed and
    // only the depth limit can reject it.
    for (int i = 0; i < 40; ++i) {
        deep.push_back(0);
        deep.push_back(0);
        deep.push_back(kObjectEnd);
    }
    EXPECT_THROW(decode_all(deep), DecodeError);
    EXPECT_NO_THROW(decode_all(deep, DecodeLimits{64, 65536}));
    Decoder too_deep(deep);
    EXPECT_FALSE(too_deep.try_read());
    EXPECT_EQ(too_deep.error(), "AMF0 values nested too deeply");

    Value many(obj({{"a", 1}, {"b", 2}, {"c", 3}}));
    Bytes wire = encode(many);
    // The second limit is inclusive: three properties fail at 2 and pass at 3.
    EXPECT_THROW(decode_all(wire, DecodeLimits{32, 2}), DecodeError);
    EXPECT_NO_THROW(decode_all(wire, DecodeLimits{32, 3}));
    Decoder too_long(wire, DecodeLimits{32, 2});
    EXPECT_FALSE(too_long.try_read());
    EXPECT_EQ(too_long.error(), "AMF0 object has too many entries");
}

TEST(Amf0Decode, DeclaredCountsDoNotDriveAllocation) {
    // Strict arrays nested 30 deep, each declaring as many entries as bytes remain: the decoder
    // must not set memory aside for counts the body cannot hold.
    Bytes body;
    const size_t depth = 30, size = 64 * 1024;
    for (size_t i = 0; i < depth; ++i) {
        body.push_back(kStrictArray);
        // Exactly the bytes left after the four count bytes: 65536 - 1 - 4 = 65531 for the
        // outermost array, 65526 for the next. Comparing a count with the remaining bytes
        // therefore rejects none of them.
        const uint32_t count = static_cast<uint32_t>(size - body.size() - 4);
        for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(count >> shift));
    }
    // The 30 headers take 150 bytes, leaving 65386 nulls, just what the innermost array declares.
    // The outer arrays then lack entries, so decoding cannot succeed.
    body.resize(size, kNull);
    // One array grown to every byte of the body is what the input can justify; each level
    // reserving for its own count would hold about `depth` times that.
    const size_t justified = size * sizeof(Value) * 3;
    // Built after the body so that the body's own memory belongs to the baseline. The peak is a
    // high-water mark, so it still shows what was held before the exception released it.
    test::AllocMeter meter;
    EXPECT_THROW(decode_all(body), DecodeError);
    EXPECT_LT(meter.peak_above_start(), justified);
}
