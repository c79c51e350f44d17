// The controller without real peers, inside its service: construction from the settings file, destination values,
// stream lifecycle and modes, the media callbacks' tables and the ready callbacks.
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/log.h"
#include "controller_fixture.h"
#include "relay/relay_test_util.h"
#include "rtmp/ingest_server.h"

namespace tv::test {
namespace {

using Controller = ControllerFixture;

// A session to a scripted peer, open and registered for "stream_1", whose lifecycle stands at live.
std::pair<std::shared_ptr<rtmp::RelayForwarder>, std::shared_ptr<routing::EncoderStream>> live_session(
    Controller& f, test::Peer& peer, const rtmp::RelayTiming& timing) {
    auto relay = std::make_shared<rtmp::RelayForwarder>(peer.url(), "k", 1, timing);
    auto setup = boost::asio::co_spawn(
        f.io, [&]() -> boost::asio::awaitable<test::SetupRecord> {
            co_await peer.accept();
            co_return co_await test::serve_setup(peer);
        },
        boost::asio::use_future);
    EXPECT_TRUE(test::run(f.io, relay->connect()));
    auto stream = f.c->_stream_or_new("stream_1");
    EXPECT_TRUE(stream->transition(routing::StreamState::published));
    EXPECT_TRUE(stream->transition(routing::StreamState::opening));
    f.c->_register_relay("stream_1", relay);
    EXPECT_TRUE(stream->transition(routing::StreamState::live));
    return {relay, stream};
}

TEST_F(Controller, DefaultsWithoutSettingsFile) {
    make();
    EXPECT_EQ(c->bind_host, "127.0.0.1");
    EXPECT_EQ(c->buffer_seconds, 180.0);
    EXPECT_FALSE(c->relay_url);
    EXPECT_FALSE(c->broadcast_key);
    EXPECT_EQ(c->_stream_key, "");
    EXPECT_FALSE(c->_use_custom_rtmp);
    EXPECT_EQ(c->_ingest_host_setting, "");
    EXPECT_TRUE(c->_custom_stream_keys.empty());
    EXPECT_EQ(service->_widget_settings.size(), 15u);
    EXPECT_FALSE(service->_twitter_prompt_seen);
    EXPECT_EQ(c->_mode, "disconnected");
    EXPECT_EQ(service->_version, "3.5.0");
    EXPECT_EQ(c->_ingest_config.bind_port, c->ingest_port);
    EXPECT_TRUE(c->_ingest_config.multi_stream);
    EXPECT_EQ(c->_ingest_url(), std::string("rtmp://") + StreamController::DEFAULT_INGEST_HOST + "/app");
}

TEST_F(Controller, ReadsStoredSettingsAndTruthValues) {
    write_settings(R"({"startup_enabled": true, "twitch_server": "10.0.0.1:1936", "use_custom_rtmp": "false",
        "custom_rtmp_server": " dest.example/live ", "custom_stream_key": "  plainkey  ",
        "custom_stream_keys": {"0": "k0", "5": "k5"}, "overlay": {"size": "large", "theme": "dark"},
        "twitter_prompt_seen": 1})");
    make();
    EXPECT_EQ(c->_ingest_host_setting, "10.0.0.1:1936");
    EXPECT_TRUE(c->_use_custom_rtmp);  // the text "false" is true
    EXPECT_TRUE(service->_twitter_prompt_seen);
    EXPECT_EQ(service->_widget_settings["size"], "large");
    EXPECT_EQ(service->_widget_settings.size(), 16u);
    EXPECT_EQ(std::prev(service->_widget_settings.end()).key(), "theme");
    EXPECT_EQ(c->_forward_server_url(), "rtmp://dest.example/live");
    EXPECT_EQ(c->_forward_stream_key(), "plainkey");
    EXPECT_EQ(c->_get_stream_key_for_index(5), "plainkey");  // per-index keys are not used
    c->_use_custom_rtmp = false;
    c->_stream_key = " tk ";
    EXPECT_EQ(c->_forward_server_url(), "rtmp://10.0.0.1:1936/app");
    EXPECT_EQ(c->_forward_stream_key(), " tk ");
}

TEST_F(Controller, WrongTypedSettingsBecomeDefaultsWithWarning) {
    log::Capture cap;
    write_settings(R"({"twitch_server": 5, "custom_rtmp_server": [1], "custom_stream_key": {"a": 1},
        "custom_stream_keys": {"0": 7, "1": "ok"}, "overlay": "big", "use_custom_rtmp": 0})");
    make();
    EXPECT_EQ(c->_ingest_host_setting, "");
    EXPECT_EQ(c->_custom_rtmp_server, "");
    EXPECT_EQ(c->_custom_stream_key, "");
    EXPECT_EQ(c->_custom_stream_keys.size(), 1u);
    EXPECT_EQ(service->_widget_settings.size(), 15u);
    EXPECT_FALSE(c->_use_custom_rtmp);
    EXPECT_TRUE(cap.contains("Stored setting 'twitch_server' is not text; using the default"));
    EXPECT_TRUE(cap.contains("Stored setting 'overlay' is not an object; using the default"));
}

TEST_F(Controller, UnreadableSettingsFileGivesDefaults) {
    log::Capture cap;
    write_settings("[1, 2]");
    make();
    EXPECT_TRUE(cap.contains("Failed to load server config:"));
    EXPECT_FALSE(c->_use_custom_rtmp);
}

TEST_F(Controller, KeysProtectedAtRestAndReadBack) {
    write_settings(R"({"custom_stream_key": "plain-secret-key", "custom_stream_keys": {"1": "other-secret"}})");
    make();
    EXPECT_EQ(c->_custom_stream_key, "plain-secret-key");
    ASSERT_TRUE(service->_write_settings());
    const std::string text = read_file(dir.file(control::ControlService::SETTINGS_FILE));
    EXPECT_EQ(text.find("plain-secret-key"), std::string::npos);
    EXPECT_EQ(text.find("other-secret"), std::string::npos);
    EXPECT_NE(text.find("\"custom_stream_key\": \"enc:v1:"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    end();
    make();
    EXPECT_EQ(c->_custom_stream_key, "plain-secret-key");
    EXPECT_EQ(*c->_custom_stream_keys.get("1"), "other-secret");

    // A protected value that cannot be decrypted is no key at all.
    write_settings(R"({"custom_stream_key": "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
    end();
    make();
    EXPECT_EQ(c->_custom_stream_key, "");
}

TEST_F(Controller, WritesItsKeysAfterOthersInTableOrder) {
    write_settings(R"({"startup_enabled": true, "last_update_attempt": "9.9.9"})");
    make();
    ASSERT_TRUE(service->_write_settings());
    const std::string text = read_file(dir.file(control::ControlService::SETTINGS_FILE));
    const char* order[] = {"startup_enabled", "last_update_attempt", "twitch_server", "use_custom_rtmp",
                           "custom_rtmp_server", "custom_stream_key", "custom_stream_keys", "overlay",
                           "twitter_prompt_seen"};
    size_t at = 0;
    for (const char* k : order) {
        const size_t p = text.find(std::string("\"") + k + "\"");
        ASSERT_NE(p, std::string::npos) << k;
        EXPECT_GE(p, at) << k;
        at = p;
    }
    EXPECT_NE(text.find("\"custom_stream_key\": \"\""), std::string::npos);  // empty stays empty
}

TEST_F(Controller, ModesThroughConnectDisconnectAndDelay) {
    make();
    c->_use_custom_rtmp = true;  // both streams run
    log::Capture cap;
    connect("stream_1");
    EXPECT_EQ(c->_mode, "disconnected");  // "live" only once media flows
    run(c->_recv_video("stream_1", bytes({0x17, 0x01, 1, 2}), 0));
    EXPECT_EQ(c->_mode, "live");
    EXPECT_TRUE(cap.contains("Created new buffer for stream: stream_1 (delay: 0ms)"));
    EXPECT_TRUE(cap.contains("OBS connected from 127.0.0.1:50000 (stream: stream_1)"));
    EXPECT_TRUE(c->_stream_buffer("stream_1")->is_running());

    struct Step { int64_t delay; const char* mode; };
    const Step steps[] = {{5000, "building_delay"}, {3000, "delayed"}, {3000, "delayed"}, {0, "live"}};
    for (const auto& s : steps) {
        c->_change_delay(s.delay);
        EXPECT_EQ(c->_mode, s.mode) << s.delay;
        EXPECT_TRUE(cap.contains("Delay set to " + std::to_string(s.delay) + "ms, mode: " + s.mode));
    }
    c->_change_delay(8000);
    connect("stream_2");
    EXPECT_EQ(c->_mode, "building_delay");
    EXPECT_EQ(c->_stream_buffer("stream_2")->delay_ms(), 8000);

    disconnect("stream_1");
    EXPECT_TRUE(c->_connected);
    EXPECT_EQ(c->_mode, "building_delay");
    EXPECT_FALSE(c->_stream_buffer("stream_1"));
    disconnect("stream_2");
    EXPECT_FALSE(c->_connected);
    EXPECT_EQ(c->_mode, "disconnected");
    EXPECT_TRUE(c->_running_streams().empty());  // an ended stream keeps no buffer

    c->_goto_live();
    EXPECT_EQ(c->_mode, "disconnected");
    c->_change_delay(5000);
    EXPECT_EQ(c->_mode, "building_delay");

    // A disconnect whose connect never ran (failed handshake).
    c->_fail_count = 4;
    disconnect("stream_9");
    EXPECT_EQ(c->_fail_count, 0);
    EXPECT_TRUE(cap.contains("OBS disconnected (stream: stream_9)"));
}

TEST_F(Controller, DirectModeSlotGoesToTheFirstPublisherAndPassesOn) {
    make();
    log::Capture cap;
    handshake("stream_1");  // a stray connection that never publishes
    EXPECT_TRUE(c->_running_streams().empty());
    EXPECT_FALSE(c->_connected);
    EXPECT_EQ(c->_mode, "disconnected");
    connect("stream_2");
    connect("stream_3");
    EXPECT_EQ(c->_twitch_buffer_started_for, "stream_2");
    EXPECT_TRUE(c->_stream_buffer("stream_2")->is_running());
    EXPECT_TRUE(cap.contains(
        "Skipping buffer dispatch thread for additional stream in Twitch direct mode (stream: stream_3)"));
    EXPECT_FALSE(c->_stream_buffer("stream_3"));  // waits its turn, holding nothing
    connect("stream_4");
    disconnect("stream_1");
    EXPECT_EQ(c->_twitch_buffer_started_for, "stream_2");

    // The holder leaves: the slot passes to the first waiting stream that is still there.
    disconnect("stream_3");
    disconnect("stream_2");
    EXPECT_EQ(c->_twitch_buffer_started_for, "stream_4");
    EXPECT_TRUE(cap.contains("Stream slot passed on in Twitch direct mode (stream: stream_4)"));
    EXPECT_TRUE(c->_stream_buffer("stream_4")->is_running());
    EXPECT_EQ(c->_running_streams().size(), 1u);
    EXPECT_TRUE(c->_connected);

    c->_use_custom_rtmp = true;
    connect("stream_5");
    connect("stream_6");
    EXPECT_TRUE(c->_stream_buffer("stream_5")->is_running());
    EXPECT_TRUE(c->_stream_buffer("stream_6")->is_running());

    // An encoder that names no key still starts its stream (the custom mode has its own key).
    handshake("stream_7");
    publish("stream_7", "");
    EXPECT_TRUE(c->_stream_buffer("stream_7")->is_running());
}

// A slot holder that sends no media yields to a waiting stream that does; "live" comes with
// the media.
TEST_F(Controller, DirectModeSlotHolderWithoutMediaYields) {
    make();
    log::Capture cap;
    connect("stream_1");  // publishes, sends nothing
    connect("stream_2");
    EXPECT_EQ(c->_twitch_buffer_started_for, "stream_1");
    EXPECT_EQ(c->_mode, "disconnected");
    run(c->_recv_video("stream_2", bytes({0x17, 0x01, 1, 2}), 0));
    EXPECT_EQ(c->_twitch_buffer_started_for, "stream_2");
    EXPECT_TRUE(c->_stream_buffer("stream_2")->is_running());
    EXPECT_FALSE(c->_stream_buffer("stream_1"));
    EXPECT_EQ(c->_direct_waiting(), std::vector<std::string>{"stream_1"});
    EXPECT_EQ(c->_mode, "live");
    EXPECT_TRUE(cap.contains("the holder sent no media (stream: stream_2, holder: stream_1)"));
    // A holder that has sent media keeps the slot.
    run(c->_recv_video("stream_1", bytes({0x17, 0x01, 1, 2}), 0));
    EXPECT_EQ(c->_twitch_buffer_started_for, "stream_2");
}

TEST_F(Controller, EncoderKeyTakenOnlyInDirectModeAndNeverLogged) {
    make();
    log::Capture cap;
    c->_stream_key = "api-key";
    run(c->_on_key_received("stream_1", "live_secret_123"));
    EXPECT_EQ(c->_stream_key, "live_secret_123");
    c->_use_custom_rtmp = true;
    run(c->_on_key_received("stream_2", "other_secret_456"));
    EXPECT_EQ(c->_stream_key, "live_secret_123");
    EXPECT_TRUE(cap.contains("OBS stream key received (ignored because custom RTMP mode is enabled) (stream: stream_2)"));
    EXPECT_FALSE(cap.contains("secret"));
}

TEST_F(Controller, EachStreamsSessionsUseTheKeyItsOwnEncoderPublished) {
    make();
    c->_ingest_host_setting = "127.0.0.1:1";
    handshake("stream_1");
    publish("stream_1", "key-A");
    // Another connection publishes its own key and leaves: the first stream's renewals and
    // retries still go to its own channel.
    handshake("stream_2");
    publish("stream_2", "evilkey");
    disconnect("stream_2");
    handshake("stream_3");
    publish("stream_3", "key-B");
    const auto key_of = [&](const std::string& id) { return c->_destination_for(id).value_or(std::make_pair("", "")).second; };
    EXPECT_EQ(key_of("stream_1"), "key-A");
    EXPECT_EQ(key_of("stream_3"), "key-B");
    // An encoder that named no key: the user's.
    c->_stream_key = "user-key";
    handshake("stream_4");
    publish("stream_4", "");
    EXPECT_EQ(key_of("stream_4"), "user-key");
    EXPECT_EQ(key_of("stream_1"), "key-A");
    // The custom mode: its own key for every stream.
    c->_use_custom_rtmp = true;
    c->_custom_rtmp_server = "rtmp://127.0.0.1:1/live";
    c->_custom_stream_key = " custom ";
    EXPECT_EQ(key_of("stream_1"), "custom");
    EXPECT_EQ(key_of("stream_4"), "custom");
}

TEST_F(Controller, LinesAnEncodersMessagesCauseAreLimitedPerStream) {
    make();
    log::Capture cap;
    c->_change_delay(60000);
    connect("stream_1");
    connect("stream_2");
    for (int i = 0; i < 5000; ++i) {
        run(c->_recv_video("stream_1", bytes({0x17}), 0));
        run(c->_recv_video("stream_1", bytes({0x17, 0x00, 1, 2}), 0));
    }
    EXPECT_LE(cap.matching("(stream: stream_1)").size(), 25u);
    // Another stream's lines are its own.
    run(c->_recv_video("stream_2", bytes({0x17}), 0));
    EXPECT_TRUE(cap.contains("Invalid video data: 1 bytes (stream: stream_2)"));
    // What was held back is counted once the stream ends, and its limit goes with it.
    disconnect("stream_1");
    EXPECT_TRUE(cap.contains("lines caused by the stream's messages not written (stream: stream_1)"));
    EXPECT_FALSE(c->_stream("stream_1"));
}

TEST_F(Controller, MediaCallbacksKeepHeadersAndQueueFrames) {
    make();
    log::Capture cap;
    c->_change_delay(60000);  // keep everything queued
    connect("stream_1");
    const auto buffer = c->_stream_buffer("stream_1");

    run(c->_recv_video("stream_1", bytes({0x17}), 0));
    EXPECT_TRUE(cap.contains("Invalid video data: 1 bytes (stream: stream_1)"));
    run(c->_recv_video("stream_1", bytes({0x17, 0x00, 1, 2}), 0));
    run(c->_recv_video("stream_1", bytes({0x17, 0x01, 1, 2}), 40));
    run(c->_recv_video("stream_1", bytes({0x27, 0x00, 1, 2}), 80));
    EXPECT_EQ(c->_stream("stream_1")->stored.video->size(), 4u);
    // Headers travel through the delay with the frames they describe.
    EXPECT_EQ(buffer->stats().video.frames_received, 3u);
    EXPECT_TRUE(cap.contains("Video sequence header captured (4 bytes, codec=7, stream: stream_1)"));
    EXPECT_FALSE(cap.contains("sent to Twitch immediately"));  // no relay yet

    // Direct mode: Enhanced RTMP passes unchanged.
    const SharedBytes ex_header = bytes({0x95, 0x00, 0x6D, 0x70, 0x34, 0x61, 0x00, 0x12, 0x10});
    run(c->_recv_audio("stream_1", bytes({0xAF, 0x00, 0x12, 0x10}), 0));
    run(c->_recv_audio("stream_1", ex_header, 0));
    run(c->_recv_audio("stream_1", bytes({0xAF, 0x01, 0x21}), 10));
    run(c->_recv_audio("stream_1", bytes({0x95, 0x01, 0x6D, 0x70, 0x34, 0x61, 0x01, 0x21}), 10));
    EXPECT_EQ(*c->_stream("stream_1")->stored.audio, Bytes({0xAF, 0x00, 0x12, 0x10}));
    EXPECT_EQ(c->_stream("stream_1")->stored.audio_ex, ex_header);
    EXPECT_EQ(buffer->stats().audio.frames_received, 4u);  // both headers and both frames

    // Custom mode: the Enhanced RTMP header becomes the AAC header; track 1 is dropped.
    c->_use_custom_rtmp = true;
    run(c->_recv_audio("stream_1", bytes({0x95, 0x00, 0x6D, 0x70, 0x34, 0x61, 0x00, 0x11, 0x90}), 0));
    EXPECT_EQ(*c->_stream("stream_1")->stored.audio, Bytes({0xAF, 0x00, 0x11, 0x90}));
    run(c->_recv_audio("stream_1", bytes({0x95, 0x01, 0x6D, 0x70, 0x34, 0x61, 0x01, 0x21}), 20));
    EXPECT_EQ(buffer->stats().audio.frames_received, 5u);  // the converted header queued, track 1 not
    run(c->_recv_audio("stream_1", bytes({0x95, 0x01, 0x6D, 0x70, 0x34, 0x61, 0x02, 0x21}), 20));
    EXPECT_EQ(buffer->stats().audio.frames_received, 6u);
    // The two headers, the two direct-mode frames, then the converted header and frame
    // (0xAF 0x00 0x11 0x90 and 0xAF 0x01 0x21).
    EXPECT_EQ(buffer->stats().audio.bytes_buffered, 4u + 9u + 3u + 8u + 4u + 3u);
}

// Frames released while no session can take them: the headers in force follow them (a later
// session starts with the right ones), and the media counts as lost once a destination is set.
TEST_F(Controller, ReleasedFramesWithoutASessionMoveTheHeadersAndCountAsLost) {
    make();
    c->_use_custom_rtmp = true;
    connect("stream_1");
    auto frame = [](Bytes body) {
        auto p = std::make_shared<Packet>();
        p->data = share(std::move(body));
        p->media_type = "video";
        return p;
    };
    const auto header = frame({0x17, 0x00, 1, 2});
    const auto inter = [&] { return std::vector<PacketPtr>{frame({0x27, 0x01}), frame({0x27, 0x01}), frame({0x27, 0x01})}; };
    c->_send_released("stream_1", {header});
    c->_send_released("stream_1", inter());
    io.restart();
    EXPECT_EQ(io.poll(), 2u);
    EXPECT_EQ(c->_stream("stream_1")->feed()->in_force().video, header->data);
    EXPECT_EQ(c->snapshot().figures.not_forwarded, 0u);  // no destination: nothing was expected anywhere

    c->_custom_rtmp_server = "rtmp://127.0.0.1:1/live";
    c->_custom_stream_key = "k";
    c->_send_released("stream_1", inter());
    io.restart();
    EXPECT_EQ(io.poll(), 1u);
    EXPECT_EQ(c->snapshot().figures.not_forwarded, 3u);
    // Passed through during a build-up: released again later, so never lost here.
    for (int i = 0; i < 3; ++i) c->_send_video("stream_1", frame({0x27, 0x01}));
    io.restart();
    EXPECT_EQ(io.poll(), 3u);
    EXPECT_EQ(c->snapshot().figures.not_forwarded, 3u);
}

TEST_F(Controller, CycleBatchIsOnePostThatHoldsItsFramesInOrder) {
    make();
    c->_register_relay("stream_1", std::make_shared<rtmp::RelayForwarder>("rtmp://127.0.0.1:1/live", "k"));
    auto frame = [](const char* type, bool metadata = false) {
        auto p = std::make_shared<Packet>();
        p->data = bytes({0x01});
        p->media_type = type;
        p->metadata = metadata;
        return p;
    };
    const std::vector<PacketPtr> frames{frame("video", true), frame("video"), frame("video"), frame("audio"),
                                        frame("audio")};
    c->_send_released("stream_1", std::vector<PacketPtr>(frames));
    EXPECT_EQ(io.poll(), 1u);  // one unit of work for the whole cycle
    auto feed = c->_stream("stream_1")->feed_if_any();
    ASSERT_TRUE(feed);
    using routing::FrameKind;
    const FrameKind kinds[] = {FrameKind::metadata, FrameKind::video, FrameKind::video, FrameKind::audio,
                               FrameKind::audio};
    ASSERT_EQ(feed->held().size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        routing::HeldFrame f;
        ASSERT_TRUE(feed->held().pop(f));
        EXPECT_EQ(f.packet, frames[i]) << i;
        EXPECT_EQ(f.kind, kinds[i]) << i;
    }
    c->_unregister_relay("stream_1");
}

// The held media drains in gathered sends; when one fails part-way (the destination stopped
// reading), exactly the frames that did not go out whole stay, in front and in order. The session
// is renewed while its encoder publishes; once the encoder has left (its tail draining), the
// stream closes instead.
TEST_F(Controller, AFailedGatheredSendLeavesTheUnsentFramesInFrontInOrder) {
    struct Case { const char* name; bool encoder_left; };
    for (const Case k : {Case{"encoder publishing", false}, Case{"encoder left, its tail draining", true}}) {
        SCOPED_TRACE(k.name);
        make();
        log::Capture cap;
        test::Peer peer(io);
        rtmp::RelayTiming timing = test::fast_timing();
        timing.drain_timeout = 0.3;
        timing.max_queued_bytes = 64 << 20;
        timing.reconnect_delays = {};  // the renewal gives up at once: only the drain is under test
        auto [relay, stream] = live_session(*this, peer, timing);
        ASSERT_FALSE(HasFailure());
        if (k.encoder_left) {
            ASSERT_TRUE(stream->transition(routing::StreamState::draining));
        }

        // 24 MB, more than the socket buffers hold; several frames to a batch.
        std::vector<PacketPtr> frames;
        for (int i = 0; i < 80; ++i) {
            auto p = std::make_shared<Packet>();
            Bytes body(300 * 1024, static_cast<uint8_t>(i));
            const bool audio = i % 3 == 2;
            body[0] = audio ? 0xAF : 0x17;  // AAC data, key frames: the session starts at the first
            body[1] = 0x01;
            p->data = share(std::move(body));
            p->media_type = audio ? "audio" : "video";
            p->pts = i * 10;
            frames.push_back(p);
        }
        c->_take_released("stream_1", frames);
        auto feed = stream->feed_if_any();
        routing::HeldMedia& held = feed->held();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (feed->draining && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_one_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(feed->draining);
        const size_t sent = relay->stats().packets_sent;
        ASSERT_LT(sent, frames.size());
        // Renewed either way: a stream that left is renewed for its tail (within the drain's limit).
        EXPECT_TRUE(cap.contains("Twitch connection lost, attempting to reconnect (stream: stream_1)"));
        if (k.encoder_left) {
            EXPECT_EQ(stream->state(), routing::StreamState::draining);
        } else {
            EXPECT_FALSE(stream->gate_open());
            EXPECT_NE(stream->state(), routing::StreamState::live);
        }
        ASSERT_EQ(held.size(), frames.size() - sent);
        for (size_t i = sent; i < frames.size(); ++i) {
            routing::HeldFrame f;
            ASSERT_TRUE(held.pop(f));
            EXPECT_EQ(f.packet, frames[i]) << i;
        }
        relay->abandon();
        c->_unregister_relay("stream_1", relay.get());
        io.restart();
        io.run_for(std::chrono::milliseconds(100));
        end();
    }
}

// A session that opens between key frames drops what comes before the next one, over as many
// release cycles as it takes: counted lost, and reported in one line, not one per cycle.
TEST_F(Controller, FramesBeforeASessionsKeyFrameAreReportedOnce) {
    make();
    log::Capture cap;
    test::Peer peer(io);
    auto [relay, stream] = live_session(*this, peer, test::fast_timing());
    ASSERT_FALSE(HasFailure());
    const uint64_t lost_before = stream->figures.not_forwarded;
    int64_t pts = 0;
    auto frames = [&](int n, uint8_t first_byte) {
        std::vector<PacketPtr> out;
        for (int i = 0; i < n; ++i) {
            auto p = std::make_shared<Packet>();
            p->data = share(Bytes{first_byte, 0x01, 0, 0, 0, 0xAA});
            p->media_type = "video";
            p->pts = pts += 33;
            out.push_back(p);
        }
        return out;
    };
    auto settle = [&] {
        for (int i = 0; i < 50; ++i) {
            io.restart();
            io.run_for(std::chrono::milliseconds(2));
        }
    };
    for (int cycle = 0; cycle < 5; ++cycle) {
        c->_take_released("stream_1", frames(8, 0x27));  // inter frames: before the key frame
        settle();
    }
    EXPECT_FALSE(cap.contains("Session starts at a key frame"));  // still on the way
    c->_take_released("stream_1", frames(1, 0x17));                 // the key frame
    settle();
    c->_take_released("stream_1", frames(3, 0x27));                 // the session runs on
    settle();
    const auto lines = cap.matching("Session starts at a key frame: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(": 40 frame(s) before it dropped (stream: stream_1)"), std::string::npos) << lines[0];
    EXPECT_EQ(stream->figures.not_forwarded - lost_before, 40u);
    EXPECT_EQ(relay->stats().packets_sent, 4u);
    relay->abandon();
    c->_unregister_relay("stream_1", relay.get());
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    end();
}

// An encoder leaves while its session is not up. What of its delayed tail the session never
// takes (still in the delay, or held for the session) is counted lost, in one line; with no
// session to take it nothing was expected, and nothing is counted.
TEST_F(Controller, ATailTheSessionNeverTakesIsCountedLost) {
    struct Case {
        const char* name;
        bool destination;
        int64_t delay_ms;
        bool renewal_gives_up;  // the session goes while the tail still waits in the delay
        uint64_t lost;
    };
    const Case cases[] = {
        {"the session does not come back within the drain's limit", true, 300, false, 15},
        {"the renewal gives up while the tail is still in the delay", true, 60000, true, 15},
        {"no destination: the tail was going nowhere", false, 60000, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        make();
        c->_running = true;  // as start() leaves it: the drain runs only in a running service
        log::Capture cap;
        c->_use_custom_rtmp = true;
        if (k.destination) {
            c->_custom_rtmp_server = "rtmp://127.0.0.1:1/live";
            c->_custom_stream_key = "k";
        }
        c->_change_delay(k.delay_ms);
        connect("stream_1");
        auto stream = c->_stream("stream_1");
        if (k.destination) {
            // A session on its way that never opens.
            ASSERT_TRUE(stream->transition(routing::StreamState::opening));
            c->_register_relay("stream_1", std::make_shared<rtmp::RelayForwarder>("rtmp://127.0.0.1:1/live", "k"));
        }
        for (int i = 0; i < 10; ++i) run(c->_recv_video("stream_1", bytes({0x17, 0x01, 1, 2}), i * 33));
        for (int i = 0; i < 5; ++i) run(c->_recv_audio("stream_1", bytes({0xAF, 0x01, 0x21}), i * 21));
        if (k.delay_ms < 1000) {
            // Released into the hold, where it waits for the session.
            ASSERT_TRUE(test::wait_until(
                [&] {
                    io.restart();
                    io.run_for(std::chrono::milliseconds(10));
                    return stream->feed()->waiting() == 15;
                },
                20));
        }
        const uint64_t lost_before = c->snapshot().figures.not_forwarded;

        bool left = false;
        const std::string id = "stream_1";  // (the leave holds it by reference)
        boost::asio::co_spawn(io, c->_on_disconnected(id, std::make_shared<FakeConnection>(id)),
                              [&](std::exception_ptr) { left = true; });
        if (k.renewal_gives_up) {
            io.restart();
            io.run_for(std::chrono::milliseconds(100));
            ASSERT_FALSE(left);  // the drain waits for the session
            c->_unregister_relay("stream_1");
        }
        io.restart();
        while (!left) io.run_one();

        EXPECT_EQ(c->snapshot().figures.not_forwarded - lost_before, k.lost);
        const auto lines = cap.matching("delayed frame(s) never reached the destination");
        if (k.lost == 0) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("Encoder left; 15 delayed frame(s) never reached the destination (stream: stream_1)"),
                      std::string::npos)
                << lines[0];
        }
        EXPECT_FALSE(c->_stream("stream_1"));
        c->_running = false;
        end();
    }
}

TEST_F(Controller, MetadataStoredButNoSessionWithoutVideoSize) {
    make();
    log::Capture cap;
    c->_use_custom_rtmp = true;
    c->_custom_rtmp_server = "127.0.0.1:1";
    c->_custom_stream_key = "k";
    connect("stream_1");
    run(c->_on_meta_received("stream_1", share(Bytes(9, 0x02)), 0));
    EXPECT_TRUE(cap.contains("Invalid metadata received: 9 bytes (stream: stream_1)"));
    EXPECT_FALSE(c->_stream("stream_1")->stored.metadata);
    run(c->_on_meta_received("stream_1", share(Bytes(10, 0x02)), 0));
    EXPECT_TRUE(c->_stream("stream_1")->stored.metadata);
    EXPECT_TRUE(cap.contains("Metadata received from OBS (10 bytes, stream: stream_1)"));
    EXPECT_EQ(c->_stream("stream_1")->state(), routing::StreamState::published);
    EXPECT_TRUE(c->_streams_with_relay().empty());
}

TEST_F(Controller, OpeningRefusesRtmpsAndEmptyCustomServer) {
    make();
    log::Capture cap;
    c->_use_custom_rtmp = true;
    c->_custom_stream_key = "secret-custom-key";
    connect("stream_1");
    run(c->_connect_to_twitch("stream_1"));
    EXPECT_TRUE(cap.contains("Forwarding target missing server URL (stream: stream_1)"));
    c->_custom_rtmp_server = "rtmps://dest.example/live";
    run(c->_connect_to_twitch("stream_1"));
    EXPECT_TRUE(cap.contains("Error connecting (stream: stream_1):"));
    EXPECT_TRUE(c->_streams_with_relay().empty());
    EXPECT_EQ(c->_stream("stream_1")->state(), routing::StreamState::published);  // no opening left behind
    EXPECT_FALSE(cap.contains("secret-custom-key"));
}

TEST_F(Controller, OpeningThatOutlivesItsStreamIsClosed) {
    ServiceConfig config;
    config.relay_timing.publish_reply_timeout_second = 0.2;
    make(config);
    log::Capture cap;
    rtmp::IngestConfig dest_cfg;
    dest_cfg.bind_port = free_port();
    size_t publishes = 0;
    rtmp::IngestCallbacks cb;
    cb.on_stream_key = [&](const std::string&, const std::string&) -> boost::asio::awaitable<void> {
        ++publishes;
        co_return;
    };
    rtmp::IngestServer dest(dest_cfg, cb);
    run(dest.start());
    c->_running = true;
    c->_use_custom_rtmp = true;
    c->_custom_rtmp_server = "rtmp://127.0.0.1:" + std::to_string(dest_cfg.bind_port) + "/live";
    c->_custom_stream_key = "k";
    // The stream's encoder is gone by the time the session is open.
    auto stream = c->_stream_or_new("stream_7");
    ASSERT_TRUE(stream->transition(routing::StreamState::closing));
    run(c->_connect_to_twitch("stream_7"));
    EXPECT_EQ(publishes, 1u);
    EXPECT_TRUE(cap.contains("Stream ended while its relay session was opening; closing it (stream: stream_7)"));
    EXPECT_FALSE(stream->relay());
    EXPECT_EQ(stream->state(), routing::StreamState::closing);
    EXPECT_FALSE(cap.contains("Forwarding enabled"));
    run(dest.stop());
}

TEST_F(Controller, StartStopAndAnIngestPortInUse) {
    make();
    log::Capture cap;
    {
        // Someone else holds the ingest port: processing does not run, and says so.
        boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"),
                                                    static_cast<unsigned short>(c->ingest_port)});
        run(service->start());
        EXPECT_FALSE(c->_running);
        EXPECT_EQ(cap.matching("RTMP server error:").size(), 1u);
    }
    run(service->start());
    EXPECT_TRUE(c->_running);
    EXPECT_TRUE(wait_for_port(c->ingest_port, 2.0));
    run(service->start());  // running already: nothing happens
    run(c->start());
    EXPECT_EQ(cap.matching("Starting Tarrowvane server on http://127.0.0.1:").size(), 2u);
    EXPECT_EQ(cap.matching("RTMP server started on rtmp://127.0.0.1:").size(), 1u);
    run(c->stop());
    run(c->stop());
    EXPECT_FALSE(c->_running);
    EXPECT_EQ(cap.matching("Tarrowvane server stopped").size(), 2u);
}


// The run's figures: they begin with the first publish, take in each stream of the run, stand
// once it ended and start again from 0 with the next; a stopped service counts the delayed tail
// it discards as reaching no destination.
TEST_F(Controller, RunFiguresBeginAtAPublishStandAfterTheEndAndCountADiscardedTail) {
    make();
    c->_use_custom_rtmp = true;
    c->_custom_rtmp_server = "rtmp://127.0.0.1:1/live";
    c->_custom_stream_key = "k";
    EXPECT_EQ(c->snapshot().scope, routing::FiguresScope::none);
    c->_change_delay(60000);  // everything stays held

    connect("stream_1");
    connect("stream_2");
    for (int i = 0; i < 4; ++i) run(c->_recv_video("stream_1", bytes({0x17, 0x01, 1, 2}), i * 33));
    for (int i = 0; i < 3; ++i) run(c->_recv_video("stream_2", bytes({0x17, 0x01, 1, 2}), i * 33));
    routing::StatusSnapshot live = c->snapshot();
    EXPECT_EQ(live.scope, routing::FiguresScope::live);
    ASSERT_TRUE(live.since);
    EXPECT_EQ(live.figures.received, 7u);
    EXPECT_EQ(live.figures.lost(), 0u);

    disconnect("stream_1");  // its figures stay with the run
    run(c->stop());          // the other's held tail is discarded
    routing::StatusSnapshot stopped = c->snapshot();
    EXPECT_EQ(stopped.figures.received, 7u);
    EXPECT_EQ(stopped.figures.not_forwarded, 7u);
    EXPECT_EQ(stopped.figures.loss_pct(), 100.0);

    disconnect("stream_2");
    routing::StatusSnapshot ended = c->snapshot();
    EXPECT_EQ(ended.scope, routing::FiguresScope::ended);
    ASSERT_TRUE(ended.ended_at);
    EXPECT_GE(*ended.ended_at, *live.since);
    EXPECT_EQ(ended.figures.received, 7u);
    EXPECT_EQ(ended.figures.not_forwarded, 7u);

    // The next run starts from nothing.
    connect("stream_3");
    routing::StatusSnapshot next = c->snapshot();
    EXPECT_EQ(next.scope, routing::FiguresScope::live);
    EXPECT_FALSE(next.ended_at);
    EXPECT_EQ(next.figures.received, 0u);
    EXPECT_EQ(next.figures.lost(), 0u);
    EXPECT_EQ(next.figures.loss_pct(), 0.0);
}


// A skip to live throws away what the delay still holds and what was released but waits for the
// session: a figure of its own, neither lost nor settled; everything the delay received is
// released, dropped, thrown away before its release or still held.
TEST_F(Controller, ASkipToLiveCountsWhatItThrowsAwayApartFromLoss) {
    make();
    c->_use_custom_rtmp = true;
    c->_custom_rtmp_server = "rtmp://127.0.0.1:1/live";
    c->_custom_stream_key = "k";
    c->_change_delay(300);
    connect("stream_1");
    auto stream = c->_stream("stream_1");
    // A session on its way that never opens: released frames wait for it.
    ASSERT_TRUE(stream->transition(routing::StreamState::opening));
    c->_register_relay("stream_1", std::make_shared<rtmp::RelayForwarder>("rtmp://127.0.0.1:1/live", "k"));
    for (int i = 0; i < 6; ++i) run(c->_recv_video("stream_1", bytes({0x17, 0x01, 1, 2}), i * 33));
    ASSERT_TRUE(test::wait_until(
        [&] {
            io.restart();
            io.run_for(std::chrono::milliseconds(10));
            return stream->feed()->waiting() == 6;
        },
        20));
    c->_change_delay(60000);
    c->_change_delay(300);  // (an instant decrease: nothing is handed out early)
    for (int i = 6; i < 10; ++i) run(c->_recv_video("stream_1", bytes({0x17, 0x01, 1, 2}), i * 33));
    const routing::StreamFigures before = c->snapshot().figures;
    ASSERT_EQ(before.received, 10u);

    c->_goto_live();
    const routing::StreamFigures after = c->snapshot().figures;
    EXPECT_EQ(after.skipped, 10u);  // 6 released and waiting, 4 still delayed
    EXPECT_EQ(after.lost(), 0u);
    EXPECT_EQ(after.settled, before.settled);
    const BufferStats delay = stream->buffer->stats();
    EXPECT_EQ(after.received, after.released + after.dropped + delay.video.frames_skipped + delay.audio.frames_skipped +
                                  delay.video.frames_buffered + delay.audio.frames_buffered);
    c->_unregister_relay("stream_1");
    end();
}

// A destination that stops reading: what the socket took is counted as forwarded, the bytes it
// has not acknowledged show as media waiting, and the status calls the destination slow; once it
// reads again the session is back to forwarding.
TEST_F(Controller, ADestinationThatStopsReadingShowsAsSlowUntilItCatchesUp) {
    make();
    c->_custom_rtmp_server = "rtmp://127.0.0.1:1/live";
    c->_custom_stream_key = "k";
    c->_use_custom_rtmp = true;
    test::Peer peer(io);
    // A small receive window at the destination: what it does not read backs up at our end.
    peer.acceptor().set_option(boost::asio::socket_base::receive_buffer_size(32 * 1024));
    rtmp::RelayTiming timing = test::fast_timing();
    timing.drain_timeout = 60.0;  // slow, not broken: the session stays open
    auto [relay, stream] = live_session(*this, peer, timing);
    ASSERT_FALSE(HasFailure());
    // 40 s of media at 60 KB a second, all due at once.
    std::vector<PacketPtr> frames;
    for (int i = 0; i < 1200; ++i) {
        auto p = std::make_shared<Packet>();
        Bytes body(2000, static_cast<uint8_t>(i));
        body[0] = i % 30 == 0 ? 0x17 : 0x27;
        body[1] = 0x01;
        p->data = share(std::move(body));
        p->media_type = "video";
        p->pts = i * 33;
        frames.push_back(p);
    }
    c->_take_released("stream_1", frames);
    // Where the system counts the socket's queue it shows at once; elsewhere once what waits in
    // the process has waited 2 s.
    ASSERT_TRUE(test::wait_until(
        [&] {
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
            return c->snapshot().relay.state == routing::RelayState::slow;
        },
        10));
    routing::StatusSnapshot slow = c->snapshot();
    EXPECT_GE(slow.relay.queued_ms, routing::SLOW_DESTINATION_MS);
    EXPECT_TRUE(slow.any_relay_connected);
    // Counted when the socket took it: never more than what it read plus what the two kernels
    // hold (our bounded send buffer, its small receive window).
    const uint64_t forwarded = stream->figures.forwarded_bytes;
    EXPECT_GT(forwarded, 0u);
    EXPECT_LT(forwarded, 3u * 1024 * 1024);
    EXPECT_LT(stream->figures.forwarded, frames.size());

    // It reads everything: nothing waits any more.
    bool stop_reading = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            Bytes buf(65536);
            while (!stop_reading) {
                auto [ec, n] = co_await peer.socket().async_read_some(boost::asio::buffer(buf),
                                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
                if (ec) break;
            }
        },
        boost::asio::detached);
    ASSERT_TRUE(test::wait_until(
        [&] {
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
            return stream->figures.forwarded == frames.size() && c->snapshot().relay.state == routing::RelayState::forwarding;
        },
        20));
    EXPECT_LT(c->snapshot().relay.queued_ms, routing::SLOW_DESTINATION_MS);
    stop_reading = true;
    relay->abandon();
    c->_unregister_relay("stream_1", relay.get());
    peer.close();
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace tv::test
