// Pure byte layouts of the relay: destination URL split, command bodies, control messages,
// handshake pieces, and the reading and judging of the server's replies.
#include <gtest/gtest.h>

#include "rtmp/amf0.h"
#include "rtmp/relay_commands.h"
#include "rtmp/relay_forwarder.h"
#include "rtmp/relay_handshake.h"
#include "rtmp/relay_url.h"
#include "relay/relay_test_util.h"
#include "rtmp/test_bytes.h"

namespace tv::rtmp {
namespace {

using test::hex;
using test::to_hex;

TEST(RelayUrl, SplitsHostPortAndApplication) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* app;
    };
    const Case cases[] = {
        {"rtmp://H/app", "H", 1935, "app"},
        {"rtmp://H:1936/app", "H", 1936, "app"},
        {"rtmp://H", "H", 1935, "live"},
        {"rtmp://H/", "H", 1935, ""},
        {"rtmp://H/app/inst?x=1", "H", 1935, "app/inst?x=1"},
        {"H:1936/app", "H", 1936, "app"},
        {"rtmp://H:65535/a", "H", 65535, "a"},
        {"rtmp://H:1/a", "H", 1, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        RelayForwarder relay(c.url, "key");
        EXPECT_EQ(relay.host(), c.host);
        EXPECT_EQ(relay.port(), c.port);
        EXPECT_EQ(relay.app_name(), c.app);
        EXPECT_FALSE(relay.is_connected());
        EXPECT_EQ(relay.last_connection_error(), std::nullopt);
    }
}

TEST(RelayUrl, RefusesWhatItCannotReachWithoutEchoingTheUrl) {
    const char* bad[] = {
        "rtmp://H:/app",        "rtmp://H:abc/app",     "RTMP://H/app",       "rtmps://H/app",
        "rtmp://H:70000/app",   "rtmp://H:0/app",       "rtmp://H: 1935/app", "rtmp://H:+1935/app",
        "rtmp://user:secretpw@H/app",
    };
    for (const char* url : bad) {
        SCOPED_TRACE(url);
        try {
            RelayForwarder relay(url, "key");
            ADD_FAILURE() << "accepted";
        } catch (const RelayUrlError& e) {
            EXPECT_EQ(std::string(e.what()).find("secretpw"), std::string::npos);
            EXPECT_EQ(std::string(e.what()).find("/app"), std::string::npos);
        }
    }
    try {
        RelayForwarder relay("rtmps://live.example:443/app", "key");
    } catch (const RelayUrlError& e) {
        EXPECT_NE(std::string(e.what()).find("rtmps:// destinations are not supported"), std::string::npos);
    }
}

TEST(RelayUrl, LoggableHostDropsUserInfo) {
    EXPECT_EQ(loggable_host("user@host"), "host");
    EXPECT_EQ(loggable_host("host"), "host");
}

TEST(RelayCommands, SetChunkSizeIsTheFirstMessageAfterTheHandshake) {
    EXPECT_EQ(to_hex(control_message(kMsgSetChunkSize, 4096)), "02 00 00 00 00 00 04 01 00 00 00 00 00 00 10 00");
    EXPECT_EQ(to_hex(control_message(kMsgWindowAckSize, 2500000)), "02 00 00 00 00 00 04 05 00 00 00 00 00 26 25 a0");
}

TEST(RelayCommands, ConnectBodyLayout) {
    const std::string host = "h\xC3\xA9st", app = "\xC3\xA9", url = "rtmp://h\xC3\xA9st:1936/\xC3\xA9";
    const Bytes body = connect_body(app, host, url);
    // 247 plus the host and URL once and the application twice, in UTF-8 bytes.
    EXPECT_EQ(body.size(), 247 + host.size() + 2 * app.size() + url.size());
    EXPECT_EQ(to_hex(Bytes(body.begin(), body.begin() + 30)),
              to_hex(hex("02 00 07 63 6f 6e 6e 65 63 74  00 3f f0 00 00 00 00 00 00  03 00 03 61 70 70 02 00 02 c3 a9")));
    const auto contains = [&](const Bytes& needle) {
        return std::search(body.begin(), body.end(), needle.begin(), needle.end()) != body.end();
    };
    EXPECT_TRUE(contains(hex("00 04 66 70 61 64 01 00")));  // "fpad" false
    EXPECT_TRUE(contains(hex("00 0e 6f 62 6a 65 63 74 45 6e 63 6f 64 69 6e 67 00 00 00 00 00 00 00 00 00")));
    EXPECT_TRUE(contains(hex("00 0c 63 61 70 61 62 69 6c 69 74 69 65 73 00 40 6d e0 00 00 00 00 00")));
    EXPECT_TRUE(contains(to_bytes("\x02\x00\x0Frtmp://h\xC3\xA9st/\xC3\xA9")));  // swfUrl: never a port
    EXPECT_EQ(to_hex(Bytes(body.end() - 3, body.end())), "00 00 09");

    // Property order and values, decoded back.
    auto values = amf0::decode_all(body);
    ASSERT_EQ(values.size(), 3u);
    const auto& props = values[2].as<amf0::Object>().props;
    const char* keys[] = {"app", "type", "flashVer", "swfUrl", "tcUrl", "fpad", "capabilities", "audioCodecs",
                          "videoCodecs", "videoFunction", "objectEncoding"};
    ASSERT_EQ(props.size(), 11u);
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ(props[i].key, keys[i]);
    EXPECT_EQ(props[1].value.as<std::string>(), "nonprivate");
    EXPECT_EQ(props[2].value.as<std::string>(), "FMLE/3.0 (compatible; FMSc/1.0)");
    EXPECT_EQ(props[4].value.as<std::string>(), url);
    EXPECT_EQ(props[7].value.as<double>(), 3575);
    EXPECT_EQ(props[8].value.as<double>(), 252);
    EXPECT_EQ(props[9].value.as<double>(), 1);
}

TEST(RelayCommands, StreamAndGoodbyeBodies) {
    const std::string key = "live_123_abc";
    struct Case {
        Bytes body;
        size_t fixed;
        Bytes expected;
    };
    const Case cases[] = {
        {release_stream_body(key), 29, test::concat({hex("02 00 0d"), to_bytes("releaseStream"), hex("00 40 00 00 00 00 00 00 00 05 02 00 0c"), to_bytes(key)})},
        {fcpublish_body(key), 25, test::concat({hex("02 00 09"), to_bytes("FCPublish"), hex("00 40 08 00 00 00 00 00 00 05 02 00 0c"), to_bytes(key)})},
        {create_stream_body(), 25 - key.size(), test::concat({hex("02 00 0c"), to_bytes("createStream"), hex("00 40 10 00 00 00 00 00 00 05")})},
        {publish_body(key), 30, test::concat({hex("02 00 07"), to_bytes("publish"), hex("00 00 00 00 00 00 00 00 00 05 02 00 0c"), to_bytes(key), hex("02 00 04"), to_bytes("live")})},
        {fcunpublish_body(key), 27, test::concat({hex("02 00 0b"), to_bytes("FCUnpublish"), hex("00 00 00 00 00 00 00 00 00 05 02 00 0c"), to_bytes(key)})},
        {delete_stream_body(), 34 - key.size(), test::concat({hex("02 00 0c"), to_bytes("deleteStream"), hex("00 00 00 00 00 00 00 00 00 05 00 3f f0 00 00 00 00 00 00")})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.body.size(), c.fixed + key.size());
        EXPECT_EQ(to_hex(c.body), to_hex(c.expected));
    }
    // The whole deleteStream message: 46 bytes on chunk stream 3, message stream 0.
    const Bytes msg = encode_message(command_header(kCsCommand, 0), delete_stream_body(), 4096);
    EXPECT_EQ(msg.size(), 46u);
    EXPECT_EQ(to_hex(Bytes(msg.begin(), msg.begin() + 12)), "03 00 00 00 00 00 22 14 00 00 00 00");
    // A key whose UTF-8 form is longer than 65535 bytes cannot be encoded.
    EXPECT_THROW(publish_body(std::string(65536, 'k')), amf0::EncodeError);
}

TEST(RelayCommands, ReplyDecoding) {
    struct Case {
        Bytes body;
        std::optional<std::string> name;
        std::optional<double> txn;
    };
    const Case cases[] = {
        {test::amf({"_result", 1}), "_result", 1},
        {test::concat({hex("02 00 07"), to_bytes("_result")}), "_result", std::nullopt},  // name only
        {test::concat({hex("02 00 07"), to_bytes("_result"), hex("05")}), "_result", std::nullopt},
        {test::concat({test::amf({"_error", 4}), hex("03 00 04 63")}), "_error", 4},  // cut in the info object
        {hex("02 00 07"), std::nullopt, std::nullopt},
        {hex("00 00 07 41"), std::nullopt, std::nullopt},  // not a string
        {hex("02 00 09 61"), std::nullopt, std::nullopt},  // length past the body
        {hex("05 05"), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_hex(c.body));
        auto r = decode_reply(c.body);
        EXPECT_EQ(r ? std::optional(r->name) : std::nullopt, c.name);
        if (r) {
            EXPECT_EQ(r->transaction_id, c.txn);
        }
    }
    auto r = decode_reply(test::on_status("error", "NetStream.Publish.BadName"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "onStatus");
    EXPECT_EQ(r->transaction_id, 0);
    EXPECT_EQ(r->level, "error");
    EXPECT_EQ(r->code, "NetStream.Publish.BadName");
}

TEST(RelayCommands, EachReplyIsJudgedByTheCommandItAnswers) {
    using S = SetupStep;
    using K = ReplyVerdict::Kind;
    const Bytes error_info = test::amf({"_error", 1, amf0::Null{},
                                        test::obj({{"level", "error"}, {"code", "NetConnection.Connect.Rejected"}})});
    struct Case {
        S step;
        Bytes reply;
        K kind;
        std::string text;
    };
    const Case cases[] = {
        {S::connect, test::result_connect(), K::accept, ""},
        {S::connect, error_info, K::refuse, "Connect refused by the server: NetConnection.Connect.Rejected"},
        {S::connect, test::amf({"_error", 1}), K::refuse, "Connect refused by the server"},
        {S::connect, test::on_status("status", "NetConnection.Connect.Success"), K::accept, ""},
        {S::connect, test::amf({"_result", 2}), K::pass, ""},
        {S::connect, test::amf({"onBWDone", 0, amf0::Null{}}), K::pass, ""},
        // releaseStream's and FCPublish's answers are no answer to createStream.
        {S::create_stream, test::amf({"_result", 2, amf0::Null{}}), K::pass, ""},
        {S::create_stream, test::amf({"_error", 2, amf0::Null{}}), K::pass, ""},
        {S::create_stream, test::amf({"_result", 3, amf0::Null{}}), K::pass, ""},
        {S::create_stream, test::amf({"onFCPublish", 0, amf0::Null{}}), K::pass, ""},
        {S::create_stream, test::create_stream_result(), K::accept, ""},
        {S::create_stream, test::create_stream_error(), K::refuse, "createStream refused by the server"},
        {S::create_stream, test::on_status("error", "NetStream.Publish.BadName"), K::refuse,
         "Publish refused by the server: NetStream.Publish.BadName"},
        // Nor is createStream's answer one to publish; only its status is.
        {S::publish, test::create_stream_result(), K::pass, ""},
        {S::publish, test::amf({"_result", 0}), K::pass, ""},
        {S::publish, test::on_status("status", "NetStream.Publish.Idle"), K::pass, ""},
        {S::publish, test::on_status("status", "NetStream.Publish.Start"), K::accept, ""},
        {S::publish, test::on_status("error", "NetStream.Publish.Denied"), K::refuse,
         "Publish refused by the server: NetStream.Publish.Denied"},
        {S::publish, test::on_status("error", ""), K::refuse, "Publish refused by the server"},
        {S::publish, test::amf({"_error", 0}), K::refuse, "Publish refused by the server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(setup_step_name(c.step)) + " " + to_hex(c.reply));
        auto r = decode_reply(c.reply);
        ASSERT_TRUE(r);
        const ReplyVerdict v = judge_reply(c.step, *r);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.text, c.text);
    }
    // The server's code is escaped and cut.
    auto hostile = decode_reply(test::on_status("error", ("Bad\nName\x1b" + std::string(200, 'x')).c_str()));
    const std::string text = judge_reply(S::publish, *hostile).text;
    EXPECT_EQ(text, "Publish refused by the server: Bad\\nName\\x1b" + std::string(100 - 9, 'x') + "...");
}

TEST(RelayHandshake, C1AndC2Layout) {
    Bytes random(1528);
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i);
    const Bytes c0c1 = make_c0c1(0x01020304, random);
    ASSERT_EQ(c0c1.size(), 1537u);
    EXPECT_EQ(to_hex(Bytes(c0c1.begin(), c0c1.begin() + 9)), "03 01 02 03 04 00 00 00 00");
    EXPECT_TRUE(std::equal(random.begin(), random.end(), c0c1.begin() + 9));

    Bytes s1(1536);
    for (size_t i = 0; i < s1.size(); ++i) s1[i] = static_cast<uint8_t>(i * 3);
    const Bytes c2 = make_c2(s1, 0xAABBCCDD);
    ASSERT_EQ(c2.size(), 1536u);
    EXPECT_TRUE(std::equal(s1.begin(), s1.begin() + 4, c2.begin()));
    EXPECT_EQ(to_hex(Bytes(c2.begin() + 4, c2.begin() + 8)), "aa bb cc dd");
    EXPECT_TRUE(std::equal(s1.begin() + 8, s1.end(), c2.begin() + 8));
    EXPECT_EQ(handshake_random().size(), 1528u);
}

}  // namespace
}  // namespace tv::rtmp
