// The set-up reply reader fed scripted server bytes (whole and one byte at a time), and the
// connection's timed exact read over a loopback socket pair.
#include <gtest/gtest.h>

#include "relay/relay_test_util.h"
#include "rtmp/relay_commands.h"
#include "rtmp/relay_connection.h"
#include "rtmp/relay_reply_reader.h"
#include "rtmp/test_bytes.h"

namespace tv::rtmp {
namespace {

namespace asio = boost::asio;
using test::hex;
using test::run;
using test::tcp;

// A caller may time out and ask again without losing its place: bytes that came too few stay
// buffered, and the next read starts with them. The socket pair is joined through the kernel's
// backlog, so the blocking connect can come before accept on one thread.
TEST(RelayTimedRead, ATimedOutReadConsumesNothing) {
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io), server(io);
    client.connect(acc.local_endpoint());
    acc.accept(server);
    auto conn = std::make_shared<RelayConnection>(io.get_executor(), 1 << 20);
    conn->adopt(std::move(client));

    asio::write(server, asio::buffer(hex("01 02 03")));
    Bytes out;
    auto r = run(io, conn->read_exact(5, 0.1, out));
    EXPECT_EQ(r.status, ReadStatus::timeout);
    // Three of the five bytes wanted had arrived; they must still be there after the timeout.
    EXPECT_EQ(conn->buffered_read_bytes(), 3u);
    // Six bytes have now been sent in all. The next read takes five, made up of three old and two
    // new, and the sixth is left for the read after it.
    asio::write(server, asio::buffer(hex("04 05 06")));
    r = run(io, conn->read_exact(5, 1.0, out));
    EXPECT_EQ(r.status, ReadStatus::ok);
    EXPECT_EQ(test::to_hex(out), "01 02 03 04 05");
    r = run(io, conn->read_exact(1, 1.0, out));
    EXPECT_EQ(test::to_hex(out), "06");
    server.close();
    r = run(io, conn->read_exact(1, 1.0, out));
    // With nothing buffered, the peer's close is reported as closed and not as a timeout.
    EXPECT_EQ(r.status, ReadStatus::closed);
}

// Type 20 is an AMF0 command, here with a null command object and nothing after it, sent on chunk
// stream 3.
Bytes cmd(const char* name, int txn = 1) { return test::server_msg(3, 20, test::amf({name, txn, amf0::Null{}})); }

// A message as the tests compare it.
std::string describe(const ServerEvent& e) {
    // Gives "ack 5 2500000" for a control message. Replies give their name, then the transaction
    // if there is one, then level and code only if a code was found, as in "_error 4".
    if (e.kind == ServerEvent::Kind::acknowledge)
        return "ack " + std::to_string(e.msg_type) + " " + std::to_string(e.value);
    std::string s = e.reply.name;
    if (e.reply.transaction_id) s += " " + std::to_string(static_cast<int>(*e.reply.transaction_id));
    if (!e.reply.code.empty()) s += " " + e.reply.level + " " + e.reply.code;
    return s;
}

// What the reader makes of `wire`, fed whole; fed one byte at a time it must read the same.
// Throws ProtocolError as the reader does.
std::vector<std::string> read_all(const Bytes& wire, uint32_t* chunk_size = nullptr) {
    // Reader a is given all that remains on each call, reader b a single byte. Comparing them
    // shows that no result depends on where the network happens to split the data.
    std::vector<std::string> whole, bytewise;
    ReplyReader a, b;
    std::span<const uint8_t> rest(wire);
    // feed returns after at most one event, so the rest is offered again from where it stopped;
    // the loop ends only if each call consumes something.
    while (!rest.empty()) {
        auto r = a.feed(rest);
        rest = rest.subspan(r.consumed);
        if (r.event) whole.push_back(describe(*r.event));
    }
    for (size_t i = 0; i < wire.size(); ++i) {
        auto r = b.feed(std::span(wire).subspan(i, 1));
        // A lone byte must be taken and kept inside the reader, because it is not offered a second
        // time.
        EXPECT_EQ(r.consumed, 1u);
        if (r.event) bytewise.push_back(describe(*r.event));
    }
    EXPECT_EQ(whole, bytewise);
    EXPECT_EQ(a.read_chunk_size(), b.read_chunk_size());
    if (chunk_size) *chunk_size = a.read_chunk_size();
    return whole;
}

TEST(RelayReplyReader, UsualReplyBurst) {
    // The body of message type 6 is a four-byte window followed by one byte for the limit type.
    Bytes bw = test::u32be(5000000);
    bw.push_back(2);
    // The 300-character string makes the reply longer than the initial chunk size of 128, so its
    // chunking matters below.
    const Bytes big = test::amf({"_result", 1, test::obj({{"fmsVer", std::string(300, 'v')}}),
                                 test::obj({{"level", "status"}, {"code", "NetConnection.Connect.Success"}})});
    // The third message raises the chunk size to 4096, and the two after it are cut at 4096. Had
    // the reader kept 128, it would look for a chunk header in the middle of the large reply.
    const Bytes wire = test::concat({test::server_msg(2, 5, test::u32be(2500000)), test::server_msg(2, 6, bw),
                                     test::server_msg(2, 1, test::u32be(4096)), test::server_msg(3, 20, big, 4096),
                                     test::server_msg(5, 20, test::on_status("status", "NetStream.Publish.Start"), 4096, 1)});
    uint32_t chunk_size = 0;
    // Four events from five messages: the change of chunk size is applied inside the reader and
    // not reported.
    EXPECT_EQ(read_all(wire, &chunk_size),
              (std::vector<std::string>{"ack 5 2500000", "ack 6 5000000",
                                        "_result 1 status NetConnection.Connect.Success",
                                        "onStatus 0 status NetStream.Publish.Start"}));
    EXPECT_EQ(chunk_size, 4096u);

    // Each call stops right after the message it returns: what follows stays with the caller.
    ReplyReader fresh;
    const Bytes first = test::server_msg(2, 5, test::u32be(1));
    const auto r = fresh.feed(test::concat({first, cmd("_result")}));
    EXPECT_EQ(r.consumed, first.size());
    ASSERT_TRUE(r.event);
    EXPECT_EQ(describe(*r.event), "ack 5 1");
}

TEST(RelayReplyReader, ReassemblyAcrossChunkForms) {
    const Bytes big = test::amf({"_result", 1, std::string(180, 'x')});  // > 128 bytes
    struct Case {
        const char* what;
        Bytes wire;
        std::vector<std::string> events;
    };
    // The long ids follow from the chunk header: a first byte with low bits 0 adds 64 to the next
    // byte, 5 + 64 = 69, and low bits 1 take two more bytes, 16 + 2 * 256 + 64 = 592. The extended
    // timestamp case uses 0x01000000, one more than 24 bits can hold. Bodies built by hand are
    // under 256 bytes, so one length byte is enough.
    const Case cases[] = {
        {"type 0 then type 3 at chunk size 128", test::server_msg(3, 20, big), {"_result 1"}},
        {"extended timestamp on both chunks", test::server_msg(3, 20, big, 128, 0, 0x01000000), {"_result 1"}},
        {"other commands first", test::concat({cmd("onBWDone", 0), cmd("_result", 2), cmd("_result")}),
         {"onBWDone 0", "_result 2", "_result 1"}},
        {"two-byte chunk stream id (69)",
         test::concat({hex("00 05 00 00 00 00"), Bytes{0, static_cast<uint8_t>(test::amf({"_error", 1}).size())},
                       hex("14 00 00 00 00"), test::amf({"_error", 1})}),
         {"_error 1"}},
        {"three-byte chunk stream id (592)",
         test::concat({hex("01 10 02 00 00 00 00 00"), Bytes{static_cast<uint8_t>(test::amf({"_result", 1}).size())},
                       hex("14 00 00 00 00"), test::amf({"_result", 1})}),
         {"_result 1"}},
        {"media, data and user control passed over",
         test::concat({test::server_msg(4, 9, Bytes(300, 1)), test::server_msg(5, 8, Bytes(10, 2)),
                       test::server_msg(4, 18, Bytes(20, 3)), test::server_msg(2, 4, hex("00 00 00 00 00 01")),
                       cmd("_result")}),
         {"_result 1"}},
        {"short control bodies ignored, name-only reply kept",
         test::concat({test::server_msg(2, 1, hex("00 10 00")), test::server_msg(2, 5, hex("00 01")),
                       test::server_msg(2, 6, test::u32be(777)),
                       test::server_msg(3, 20, test::concat({hex("02 00 07"), to_bytes("_result")}))}),
         {"ack 6 777", "_result"}},
        {"a reply cut short keeps its name and transaction",
         test::server_msg(3, 20, test::concat({test::amf({"_error", 4}), hex("03 00 04 63 6f")})), {"_error 4"}},
        {"a body that is no command is passed over", test::server_msg(3, 20, hex("05 05")), {}},
    };
    // read_all checks both ways of feeding for every case, and the trace names the case that
    // failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_all(c.wire), c.events);
    }
}

TEST(RelayReplyReader, RefusesWhatNoServerSends) {
    Bytes many_streams;
    for (uint8_t cs = 3; cs < 3 + 20; ++cs) {
        const Bytes m = test::server_msg(cs, 20, Bytes(200, 1));
        // Twelve header bytes and 128 of the 200 body bytes: the first chunk only. Twenty chunk
        // streams, 3 to 22, each leave a message waiting for its rest.
        many_streams.insert(many_streams.end(), m.begin(), m.begin() + 12 + 128);  // each left unfinished
    }
    struct Case {
        const char* what;
        Bytes wire;
    };
    // The first case raises the chunk size so that the declared 16777215 bytes form a single
    // chunk, then sends 1 MiB and one byte of it. In the fourth, c7 is chunk type 3 on stream 7,
    // which relies on an earlier header that this stream never had.
    const Case cases[] = {
        // A hostile length is bounded by what arrives: 1 MiB of it ends the reading.
        {"16 MB reply", test::concat({test::server_msg(2, 1, test::u32be(0xFFFFFF)),
                                      hex("03 00 00 00 ff ff ff 14 00 00 00 00"), Bytes((1 << 20) + 1, 0)})},
        {"chunk size 0", test::server_msg(2, 1, test::u32be(0))},
        {"chunk size with the top bit set", test::server_msg(2, 1, test::u32be(0x80000000))},
        {"type 3 on a chunk stream that never started", test::concat({hex("c7"), cmd("_result")})},
        {"unfinished messages on many chunk streams", many_streams},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReplyReader reader;
        std::span<const uint8_t> rest(c.wire);
        // The error may come from any of the feed calls, so the whole loop is inside the check;
        // running out of input without a throw fails the case.
        EXPECT_THROW(
            {
                while (!rest.empty()) rest = rest.subspan(reader.feed(rest).consumed);
            },
            ProtocolError);
    }
}

}  // namespace
}  // namespace tv::rtmp
