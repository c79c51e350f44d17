// The set-up reply reader and the timed exact read, fed scripted server bytes over a loopback
// socket pair.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/log.h"
#include "relay/relay_test_util.h"
#include "rtmp/relay_commands.h"
#include "rtmp/relay_connection.h"
#include "rtmp/relay_reply_reader.h"
#include "rtmp/test_bytes.h"

namespace tv::rtmp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::hex;
using test::run;
using test::tcp;

// A RelayConnection on one end of a loopback pair, raw server bytes on the other.
struct Pair {
    asio::io_context io;
    std::shared_ptr<RelayConnection> conn;
    tcp::socket server{io};
    std::vector<uint32_t> answers;
    ReplyReader::Answer answer = [this](uint32_t v) -> asio::awaitable<void> {
        answers.push_back(v);
        co_return;
    };

    Pair() {
        tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket client(io);
        client.connect(acc.local_endpoint());
        acc.accept(server);
        conn = std::make_shared<RelayConnection>(io.get_executor(), 1 << 20);
        conn->adopt(std::move(client));
    }
    void send(const Bytes& b) { asio::write(server, asio::buffer(b)); }
    std::vector<Bytes> read(ReplyReader& r, double timeout) { return run(io, r.read_until(*conn, timeout, answer)); }
};

Bytes cmd(const char* name, int txn = 1) { return test::server_msg(3, 20, test::amf({name, txn, amf0::Null{}})); }

TEST(RelayTimedRead, ATimedOutReadConsumesNothing) {
    Pair p;
    p.send(hex("01 02 03"));
    Bytes out;
    auto r = run(p.io, p.conn->read_exact(5, 0.1, out));
    EXPECT_EQ(r.status, ReadStatus::timeout);
    EXPECT_EQ(p.conn->buffered_read_bytes(), 3u);
    p.send(hex("04 05 06"));
    r = run(p.io, p.conn->read_exact(5, 1.0, out));
    EXPECT_EQ(r.status, ReadStatus::ok);
    EXPECT_EQ(test::to_hex(out), "01 02 03 04 05");
    r = run(p.io, p.conn->read_exact(1, 1.0, out));
    EXPECT_EQ(test::to_hex(out), "06");
    p.server.close();
    r = run(p.io, p.conn->read_exact(1, 1.0, out));
    EXPECT_EQ(r.status, ReadStatus::closed);
}

TEST(RelayReplyReader, UsualReplyBurst) {
    log::Capture logs;
    Pair p;
    ReplyReader reader;
    Bytes bw = test::u32be(5000000);
    bw.push_back(2);
    p.send(test::concat({test::server_msg(2, 5, test::u32be(2500000)), test::server_msg(2, 6, bw),
                         test::server_msg(2, 1, test::u32be(4096)), cmd("_result"), cmd("onStatus", 0)}));
    auto got = p.read(reader, 2.0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(command_name(got[0]), "_result");
    EXPECT_EQ(p.answers, (std::vector<uint32_t>{2500000, 5000000}));
    EXPECT_EQ(reader.read_chunk_size(), 4096u);
    EXPECT_TRUE(logs.contains("INFO - Forwarder: server chunk size set to 4096"));
    EXPECT_TRUE(logs.contains("INFO - Forwarder: window ack size 2500000"));
    EXPECT_TRUE(logs.contains("INFO - Forwarder: peer bandwidth 5000000"));
    // What followed the reply stays for the next call.
    got = p.read(reader, 2.0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(command_name(got[0]), "onStatus");
}

TEST(RelayReplyReader, ReassemblyAcrossChunkForms) {
    const Bytes big = test::amf({"_result", 1, std::string(180, 'x')});  // > 128 bytes
    struct Case {
        const char* what;
        Bytes wire;
        size_t entries;
    };
    const Case cases[] = {
        {"type 0 then type 3 at chunk size 128", test::server_msg(3, 20, big), 1},
        {"extended timestamp on both chunks", test::server_msg(3, 20, big, 128, 0, 0x01000000), 1},
        {"other command first", test::concat({cmd("onBWDone", 0), cmd("_result")}), 2},
        {"two-byte chunk stream id (69)",
         test::concat({hex("00 05 00 00 00 00"), Bytes{0, static_cast<uint8_t>(test::amf({"_error", 1}).size())},
                       hex("14 00 00 00 00"), test::amf({"_error", 1})}),
         1},
        {"three-byte chunk stream id (592)",
         test::concat({hex("01 10 02 00 00 00 00 00"), Bytes{static_cast<uint8_t>(test::amf({"_result", 1}).size())},
                       hex("14 00 00 00 00"), test::amf({"_result", 1})}),
         1},
        {"type 3 on an unseen chunk stream is an empty message",
         test::concat({hex("c7"), cmd("_result")}), 1},
        {"media and data dropped",
         test::concat({test::server_msg(4, 9, Bytes(300, 1)), test::server_msg(5, 8, Bytes(10, 2)),
                       test::server_msg(4, 18, Bytes(20, 3)), test::server_msg(2, 4, hex("00 00 00 00 00 01")),
                       cmd("_result")}),
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        ReplyReader reader;
        p.send(c.wire);
        auto got = p.read(reader, 1.0);
        ASSERT_EQ(got.size(), c.entries);
        if (std::string(c.what).starts_with("type 0")) {
            EXPECT_EQ(got[0], big);
        }
        if (std::string(c.what).starts_with("extended")) {
            EXPECT_EQ(got[0], big);
        }
        if (std::string(c.what).starts_with("other")) {
            EXPECT_EQ(command_name(got[0]), "onBWDone");
        }
        EXPECT_EQ(p.conn->buffered_read_bytes(), 0u);
    }
}

TEST(RelayReplyReader, ShortControlBodiesAndNameOnlyReplies) {
    log::Capture logs;
    Pair p;
    ReplyReader reader;
    const Bytes name_only = test::concat({hex("02 00 07"), to_bytes("_result")});
    p.send(test::concat({test::server_msg(2, 1, hex("00 10 00")), test::server_msg(2, 6, test::u32be(777)),
                         test::server_msg(3, 20, name_only)}));
    const auto start = std::chrono::steady_clock::now();
    auto got = p.read(reader, 0.3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);  // the name-only reply did not end it
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], name_only);
    EXPECT_EQ(reader.read_chunk_size(), 128u);
    EXPECT_EQ(p.answers, (std::vector<uint32_t>{777}));
    EXPECT_TRUE(logs.contains("INFO - Timeout reading messages, got 1 so far"));
}

TEST(RelayReplyReader, SilentServerWaitsAtLeastHalfASecond) {
    log::Capture logs;
    Pair p;
    ReplyReader reader;
    const auto start = std::chrono::steady_clock::now();
    auto got = p.read(reader, 0.2);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(got.empty());
    EXPECT_GE(took, 490ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_TRUE(logs.contains("INFO - Timeout reading messages, got 0 so far"));
}

TEST(RelayReplyReader, StopsOnCloseAndOnHostileSizes) {
    log::Capture logs;
    log::set_level(spdlog::level::debug);
    {
        Pair p;
        ReplyReader reader;
        const Bytes whole = test::server_msg(3, 20, Bytes(200, 7));
        p.send(test::concat({cmd("onBWDone", 0), Bytes(whole.begin(), whole.begin() + 140)}));
        p.server.close();
        auto got = p.read(reader, 1.0);
        EXPECT_EQ(got.size(), 1u);
        EXPECT_TRUE(logs.contains("INFO - Connection closed while reading: "));
    }
    {
        Pair p;
        ReplyReader reader;
        // A 16 MB reply length is refused before anything is gathered.
        p.send(hex("03 00 00 00 ff ff ff 14 00 00 00 00"));
        auto got = p.read(reader, 1.0);
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(logs.contains("DEBUG - Read error: reply message of 16777215 bytes is too large"));
    }
    {
        Pair p;
        ReplyReader reader;
        // A chunk size with the top bit set is taken as it stands and does no harm.
        p.send(test::concat({test::server_msg(2, 1, test::u32be(0x80000000)), cmd("_result")}));
        auto got = p.read(reader, 1.0);
        EXPECT_EQ(got.size(), 1u);
        EXPECT_EQ(reader.read_chunk_size(), 0x80000000u);
        reader.reset();
        EXPECT_EQ(reader.read_chunk_size(), 128u);
    }
    log::set_level(spdlog::level::info);
}

}  // namespace
}  // namespace tv::rtmp
