// The metadata rewrite, encoder, structure check and vertical canvas identification: bytes in,
// bytes out, read back with the AMF0 decoder.
#include <gtest/gtest.h>

#include <bit>

#include "common/log.h"
#include "routing/amf0_metadata.h"

namespace tv::routing {
namespace {

// A small writer for hand-built bodies.
struct W {
    // Every writer method appends to this buffer and returns the same object, so a body reads as
    // one chain in wire order. Nothing is checked: counts and lengths go out as given, which is
    // what lets the tests build broken bodies.
    Bytes b;
    W& u8(int v) { b.push_back(static_cast<uint8_t>(v)); return *this; }
    // Big-endian, keeping only the low 16 bits, so a key or short string over 65535 bytes would
    // get a wrong length here.
    W& u16(size_t v) { return u8(int(v >> 8) & 0xFF).u8(int(v) & 0xFF); }
    W& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
    W& raw(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    // A property name has a length but no type marker, unlike str(), which puts 0x02 in front.
    // Mixing the two shifts everything that follows by one byte.
    W& key(const std::string& k) { return u16(k.size()).raw(k); }
    W& str(const std::string& s) { return u8(0x02).u16(s.size()).raw(s); }
    // Marker 0x00, then the double's IEEE 754 bits from the highest byte down, 9 bytes in all.
    W& num(double d) {
        u8(0x00);
        const uint64_t bits = std::bit_cast<uint64_t>(d);
        for (int s = 56; s >= 0; s -= 8) u8(int(bits >> s) & 0xFF);
        return *this;
    }
    W& boolean(bool v) { return u8(0x01).u8(v ? 1 : 0); }
    // An empty key (length 0) followed by 0x09 closes objects and ECMA arrays, but not strict
    // arrays, which end by their count.
    W& end() { return u8(0).u8(0).u8(0x09); }
    // With the default first string this is 34 bytes: 3 + 13 for "@setDataFrame", 3 + 10 for
    // "onMetaData", the array marker and a 4-byte count. The count is whatever the caller claims,
    // not what is written later.
    W& head(uint32_t count, const std::string& first = "@setDataFrame") {
        return str(first).str("onMetaData").u8(0x08).u32(count);
    }
};

Bytes header_bytes(uint32_t count) { return W().head(count).b; }

// Entries of an output body as (key, raw value bytes), walking with the shared value sizer.
std::vector<std::pair<std::string, Bytes>> entries(const Bytes& body, uint32_t* count = nullptr) {
    // Offset of the array count: 16 + 13 bytes of strings and the 0x08 marker. It holds only for
    // bodies that open with "@setDataFrame", as the rewritten output does.
    const size_t start = 30;
    EXPECT_GE(body.size(), start + 4 + 3);
    // The declared count is handed back separately from the entries walked, so a test can catch
    // the two disagreeing.
    if (count) *count = (uint32_t(body[start]) << 24) | (uint32_t(body[start + 1]) << 16) | (uint32_t(body[start + 2]) << 8) | body[start + 3];
    std::vector<std::pair<std::string, Bytes>> out;
    size_t pos = start + 4;
    while (pos + 3 <= body.size() && !(body[pos] == 0 && body[pos + 1] == 0 && body[pos + 2] == 9)) {
        const size_t klen = (body[pos] << 8) | body[pos + 1];
        std::string k(body.begin() + pos + 2, body.begin() + pos + 2 + klen);
        pos += 2 + klen;
        const size_t n = amf0_value_size(body, pos);
        EXPECT_GT(n, 0u) << k;
        // EXPECT does not leave the function, and a size of 0 means the value cannot be stepped
        // over, so the walk has to stop here.
        if (n == 0) break;
        out.emplace_back(k, Bytes(body.begin() + pos, body.begin() + pos + n));
        pos += n;
    }
    // Fails both when the end marker is missing and when bytes follow it.
    EXPECT_EQ(pos + 3, body.size()) << "end marker closes the body";
    return out;
}

// Takes its argument by value because a chain returns a reference to a temporary; the copy is made
// while that temporary still lives.
Bytes val(W w) { return w.b; }

TEST(MetadataRewrite, AddsMissingAudioDefaultsInOrder) {
    const Bytes in = W().head(2).key("width").num(1280).key("height").num(720).end().b;
    const auto out = modify_audio_track_metadata(share(in));
    uint32_t count = 0;
    const auto e = entries(*out, &count);
    EXPECT_EQ(count, 6u);
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[0].first, "width");
    EXPECT_EQ(e[1].first, "height");
    EXPECT_EQ(e[2].first, "audiodatarate");
    EXPECT_EQ(e[2].second, val(W().num(128.0)));
    // The same value spelled out by hand, so an error shared by the writer and the encoder cannot
    // hide: 128 is 2^7, exponent 1023 + 7 = 0x406, hence 40 60 and six zero bytes.
    EXPECT_EQ(e[2].second, Bytes({0x00, 0x40, 0x60, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(e[3].first, "audiosamplerate");
    EXPECT_EQ(e[3].second, val(W().num(44100.0)));
    EXPECT_EQ(e[4].first, "audiosamplesize");
    EXPECT_EQ(e[5].first, "stereo");
    EXPECT_EQ(e[5].second, val(W().boolean(true)));
}

TEST(MetadataRewrite, KeepsPresentValuesBitForBit) {
    // 44100 with the lowest mantissa bit set. Rounding it through an integer or a float on the way
    // would lose that bit.
    const double odd = std::bit_cast<double>(uint64_t(0x40E5888000000001ULL));
    const Bytes in = W().head(4).key("audiodatarate").num(160).key("audiosamplerate").num(odd)
                         .key("audiosamplesize").num(24).key("stereo").boolean(false).end().b;
    const auto out = modify_audio_track_metadata(share(in));
    EXPECT_EQ(*out, in);  // nothing missing: the very same bytes
}

TEST(MetadataRewrite, CarriesEveryAmf0ValueIntact) {
    // Object, strict array, ECMA array, date, long string, undefined and a nested object: each
    // must reach the destination exactly as the encoder sent it.
    const Bytes object = W().u8(0x03).key("a").num(1).key("inner").u8(0x03).key("b").str("x").end().end().b;
    const Bytes strict = W().u8(0x0A).u32(3).num(1).num(2).str("three").b;
    const Bytes ecma = W().u8(0x08).u32(1).key("k").boolean(true).end().b;
    // num() contributes its own 0x00 marker, making 10 bytes. Removing that byte and adding the
    // two time zone bytes below gives the 11 of an AMF0 date.
    const Bytes date = W().u8(0x0B).num(0).b;  // 0x0B marker + 8 + 2 bytes
    Bytes date_fixed = date;
    date_fixed.erase(date_fixed.begin() + 1);  // drop the number marker the helper added
    date_fixed.push_back(0);
    date_fixed.push_back(0);
    const Bytes longstr = W().u8(0x0C).u32(4).raw("long").b;
    const Bytes undef = {0x06};
    W w;
    w.head(7);
    for (auto [k, v] : std::vector<std::pair<std::string, Bytes>>{{"obj", object}, {"arr", strict}, {"ecma", ecma},
                                                                   {"date", date_fixed}, {"long", longstr},
                                                                   {"undef", undef}, {"stereo", val(W().boolean(false))}}) {
        w.key(k);
        w.b.insert(w.b.end(), v.begin(), v.end());
    }
    w.end();
    const auto out = modify_audio_track_metadata(share(w.b));
    const auto e = entries(*out);
    // Seven properties sent plus three defaults; stereo is already there, so its false must
    // survive instead of becoming the default true.
    ASSERT_EQ(e.size(), 10u);
    EXPECT_EQ(e[0].second, object);
    EXPECT_EQ(e[1].second, strict);
    EXPECT_EQ(e[2].second, ecma);
    EXPECT_EQ(e[3].second, date_fixed);
    EXPECT_EQ(e[4].second, longstr);
    EXPECT_EQ(e[5].second, undef);
    EXPECT_EQ(e[6].second, val(W().boolean(false)));
    EXPECT_EQ(e[7].first, "audiodatarate");
}

TEST(MetadataRewrite, RefusedBodiesComeBackUnchanged) {
    tv::log::Capture cap;
    struct Case { Bytes body; const char* line; };
    // The "marker" messages concern the string type byte, not the text. The third body's
    // "onMetaData" passes as the first string, and it is the 0x08 where a second string should
    // start that is refused.
    const std::vector<Case> cases = {
        {Bytes(9, 0x02), "Invalid metadata for audio track modification: 9 bytes, returning original"},
        {W().u8(0x03).key("x").num(1).end().b, "Missing @setDataFrame marker, returning original"},
        {W().str("onMetaData").u8(0x08).u32(0).end().b, "Missing onMetaData marker, returning original"},
        {W().u8(0x02).u16(200).raw("@setDataFrame").b, "Invalid @setDataFrame string length, returning original"},
        {W().str("@setDataFrame").str("onMetaData").u8(0x03).end().b, "Expected ECMA array marker, returning original"},
        {W().str("@setDataFrame").str("onMetaData").u8(0x08).u8(0).b, "Invalid ECMA array length, returning original"},
        // A value whose length cannot be known (AVM+ switch): never guessed at.
        {W().head(1).key("x").u8(0x11).u8(0x04).end().b, "cannot be carried, returning original"},
    };
    for (const auto& c : cases) {
        // Without this, a line logged by an earlier case could satisfy a later one.
        cap.clear();
        auto in = share(c.body);
        // Compares the shared handles, not the bytes behind them.
        EXPECT_EQ(modify_audio_track_metadata(in), in) << c.line;
        EXPECT_TRUE(cap.contains(c.line)) << c.line;
    }
}

TEST(MetadataRewrite, AcceptsOtherFirstStringAndCutBodies) {
    const Bytes other = W().head(1, "onTextData").key("width").num(640).end().b;
    const auto out = modify_audio_track_metadata(share(other));
    // The input's head is only 27 bytes, as "onTextData" is three shorter; the output head is
    // written anew with "@setDataFrame", which also lets entries() find the count at 30.
    EXPECT_TRUE(std::equal(out->begin(), out->begin() + 30, header_bytes(0).begin()));
    EXPECT_EQ(entries(*out).size(), 5u);

    // Declares three properties, writes two and has no end marker. The cut leaves 5 of the second
    // number's 9 bytes, so height is dropped while width and the four defaults come out properly
    // closed.
    Bytes cut = W().head(3).key("width").num(640).key("height").num(360).b;
    cut.resize(cut.size() - 4);  // inside the second number
    const auto e = entries(*modify_audio_track_metadata(share(cut)));
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].first, "width");
    EXPECT_EQ(e[1].first, "audiodatarate");
}

TEST(MetadataRewrite, DuplicateKeyKeepsFirstPlaceAndLastValue) {
    // A repeated key overwrites the value in its existing slot, so width stays ahead of height but
    // carries 3.
    const Bytes in = W().head(3).key("width").num(1).key("height").num(2).key("width").num(3).end().b;
    const auto e = entries(*modify_audio_track_metadata(share(in)));
    ASSERT_GE(e.size(), 2u);
    EXPECT_EQ(e[0].first, "width");
    EXPECT_EQ(e[0].second, val(W().num(3)));
    EXPECT_EQ(e[1].first, "height");
}

TEST(MetadataEncoder, EmptyMapAndUtf8Lengths) {
    const Bytes empty = encode_amf0_metadata({});
    Bytes want = header_bytes(0);
    want.insert(want.end(), {0, 0, 9});
    EXPECT_EQ(empty, want);
    EXPECT_EQ(empty.size(), 37u);

    MetadataMap m;
    m.set("clé", std::string("DÉLAI"));
    m.set("n", std::monostate{});
    const Bytes out = encode_amf0_metadata(m);
    // monostate is written as AMF0 null, the single byte 0x05.
    const Bytes expect_tail = W().key("clé").str("DÉLAI").key("n").u8(0x05).end().b;
    EXPECT_TRUE(std::equal(expect_tail.begin(), expect_tail.end(), out.end() - expect_tail.size()));
    // The first key's length follows the 34-byte head at 34 and 35; this is its low byte.
    EXPECT_EQ(out[35], 4);  // "clé" is 4 bytes in UTF-8

    MetadataMap big;
    big.set("ok", 1.0);
    // Too long for a 16-bit string length, so the entry is left out, and the count must be 1, not
    // the map's 2.
    big.set("big", std::string(70000, 'x'));
    uint32_t count = 0;
    EXPECT_EQ(entries(encode_amf0_metadata(big), &count).size(), 1u);
    EXPECT_EQ(count, 1u);
}

TEST(MetadataCheck, Structure) {
    tv::log::Capture cap;
    EXPECT_TRUE(validate_amf0_metadata(W().head(0).end().b));
    // Passes with arbitrary names and only three bytes after the array marker: this check is
    // looser than the rewrite, which refuses a short count.
    EXPECT_TRUE(validate_amf0_metadata(W().str("a").str("b").u8(0x08).u8(0).u8(0).u8(0).b));
    EXPECT_FALSE(validate_amf0_metadata(Bytes(5, 0)));
    EXPECT_TRUE(cap.contains("Metadata too short for validation: 5 bytes"));
    EXPECT_FALSE(validate_amf0_metadata(W().u8(0x02).u16(100).raw("abcdefgh").b));
    EXPECT_TRUE(cap.contains("Invalid @setDataFrame string length"));
    // The second string's marker is right but its length bytes are absent, which takes the error
    // path; the 0x03 further down is a wrong marker and gets its own message.
    EXPECT_FALSE(validate_amf0_metadata(W().str("abcdefghij").u8(0x02).b));
    EXPECT_TRUE(cap.contains("Error validating AMF0 metadata"));
    EXPECT_FALSE(validate_amf0_metadata(W().str("abcdefghij").u8(0x03).b));
    EXPECT_TRUE(cap.contains("Missing onMetaData marker"));
}

TEST(VerticalCanvas, AddsIdentificationAfterProperties) {
    const Bytes in = W().head(2).key("width").num(405).key("height").num(720).end().b;
    const auto out = add_vertical_canvas_identification(share(in), "vertical");
    uint32_t count = 0;
    const auto e = entries(*out, &count);
    EXPECT_EQ(count, 5u);
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[2].first, "vertical_canvas_plugin");
    EXPECT_EQ(e[2].second, val(W().str("1.0.3")));
    EXPECT_EQ(e[3].second, val(W().str("vertical")));
    EXPECT_EQ(e[4].second, val(W().str("Tarrowvane")));

    // Here a key the encoder already sent is overwritten in place, the opposite of the audio
    // defaults, which yield to present values.
    const Bytes again = W().head(2).key("vertical_canvas_orientation").str("x").key("width").num(1).end().b;
    const auto e2 = entries(*add_vertical_canvas_identification(share(again), "horizontal"));
    EXPECT_EQ(e2[0].first, "vertical_canvas_orientation");
    EXPECT_EQ(e2[0].second, val(W().str("horizontal")));

    auto bad = share(W().u8(0x03).key("abcdefgh").end().b);
    EXPECT_EQ(add_vertical_canvas_identification(bad, "vertical"), bad);
}

}  // namespace
}  // namespace tv::routing
