// Whole streams against real peers: ffmpeg publishes into the controller's ingest and nginx's
// RTMP module records what the relay delivered. Every frame must arrive, in order, at the
// delay; a session that breaks is renewed, and one whose renewal ran out of attempts comes back
// on the retry schedule while the encoder keeps publishing.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "e2e_support.h"
#include "support/ffmpeg.h"

namespace tv::test {
namespace {

using ffmpeg::holds_coded_frame;
using ffmpeg::is_sequence_header;
using ffmpeg::tally;

class MediaIntegrity : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_peers()) TV_SKIP_WITHOUT_PEER("ffmpeg, ffprobe or nginx with the RTMP module missing");
    }
};

TEST_F(MediaIntegrity, WholeStreamArrivesAtTheDelay) {
    TempDir media;
    const std::string source = record_source(media, 20.0);
    const ffmpeg::Tally sent = tally(source);
    ASSERT_GE(sent.video, 590u);
    ASSERT_GE(sent.audio, 850u);

    struct Case {
        bool direct;
        int64_t delay_ms;
    };
    const Case cases[] = {{false, 0}, {false, 2000}, {false, 5000}, {true, 0}, {true, 2000}, {true, 5000}};
    // The cases run side by side, each with its own nginx and service: the streams are paced in
    // real time, so one after another would only add up their waiting.
    auto run_case = [&](const Case& k) {
        SCOPED_TRACE(std::string(k.direct ? "direct" : "custom") + " mode, delay " + std::to_string(k.delay_ms));
        TempDir rec;
        NginxRtmp nginx(recording_nginx(rec, false));
        ASSERT_TRUE(nginx.start());
        const std::string key = "whole-stream-key";
        Service s([&](StreamController& c) {
            to_nginx(c, nginx, k.direct, key);
            c._change_delay(k.delay_ms);
        });
        const std::string recorded = rec.file(key + ".flv");
        auto encoder = publish_file(source, s.ingest_url(key));

        // The encoder's first frame is when the ingest took it; the destination's when nginx
        // recorded it.
        double encoder_first = 0, destination_first = 0;
        std::string id;
        std::shared_ptr<MediaSyncBuffer> buffer;
        const double give_up = monotonic_now() + 30.0;
        while (monotonic_now() < give_up && (encoder_first == 0 || destination_first == 0)) {
            if (!buffer) {
                // The encoder's stream: the one buffer that runs.
                std::tie(id, buffer) = s.on_loop([&] {
                    for (auto& stream : s.controller()._running_streams()) {
                        if (stream->buffer->is_running()) return std::make_pair(stream->id(), stream->buffer);
                    }
                    return std::make_pair(std::string(), std::shared_ptr<MediaSyncBuffer>());
                });
            }
            if (encoder_first == 0 && buffer) {
                const auto st = buffer->stats();
                if (st.video.frames_received + st.audio.frames_received > 0) encoder_first = monotonic_now();
            }
            if (destination_first == 0 && holds_coded_frame(recorded)) destination_first = monotonic_now();
            sleep_s(0.002);
        }
        ASSERT_GT(encoder_first, 0);
        ASSERT_GT(destination_first, 0);
        // Never ahead of the delay; how close behind it is a figure of the benchmarks (the session's
        // opening and a loaded machine add to it), so only a gross lateness fails here.
        const double delay_s = static_cast<double>(k.delay_ms) / 1000.0;
        EXPECT_GE(destination_first - encoder_first, delay_s - 0.5);
        EXPECT_LT(destination_first - encoder_first, delay_s + 5.0);

        EXPECT_EQ(encoder->wait(40.0), 0);
        // The delayed tail goes out before the session closes.
        EXPECT_TRUE(s.wait_on_loop([&] { return s.controller()._relay_for(id) == nullptr; },
                                   static_cast<double>(k.delay_ms) / 1000.0 + 10.0));
        nginx.stop();
        const ffmpeg::Tally got = tally(recorded);
        EXPECT_EQ(got.video, sent.video);
        EXPECT_EQ(got.audio, sent.audio);
        EXPECT_EQ(got.backwards, 0u);
    };
    std::vector<std::function<void()>> runs;
    for (const auto& k : cases) {
        runs.push_back([&run_case, &k] {
            SCOPED_TRACE(std::string(k.direct ? "direct" : "custom") + " mode, delay " + std::to_string(k.delay_ms));
            run_case(k);
        });
    }
    run_side_by_side(runs);
}

TEST_F(MediaIntegrity, DestinationDownNinetySecondsComesBackOnTheRetrySchedule) {
    TempDir rec;
    NginxRtmp nginx(recording_nginx(rec, true));
    ASSERT_TRUE(nginx.start());
    log::Capture cap;
    // Short back-off so the attempts run out early in the outage; the outage outlasts them, so
    // only the retry schedule can bring the session back.
    rtmp::RelayTiming timing;
    timing.reconnect_delays = {0.2, 0.4, 0.8, 1.6, 2.0};
    timing.retry_interval = 10.0;
    Service s([&](StreamController& c) { to_nginx(c, nginx, false, "outage-key"); }, timing);
    auto encoder = publish(s.ingest_url("outage-key"), 125.0, "320x180");
    ASSERT_TRUE(wait_until([&] { return !recordings(rec).empty() && holds_coded_frame(recordings(rec)[0]); }, 30.0));
    sleep_s(3.0);

    nginx.kill();
    const double down_at = monotonic_now();
    ASSERT_TRUE(wait_until([&] { return cap.contains("Failed to reconnect after all attempts (stream: stream_1)"); },
                           20.0));
    EXPECT_TRUE(cap.contains("Retrying the session every 10s while the encoder publishes (stream: stream_1)"));
    sleep_s(30.0);
    // Still retrying, and the status says so.
    EXPECT_TRUE(s.on_loop([&] {
        auto relay = s.controller()._relay_for("stream_1");
        return relay && relay->is_reconnecting() && !relay->is_connected();
    }));
    sleep_s(std::max(0.0, down_at + 90.0 - monotonic_now()));

    ASSERT_TRUE(nginx.start());
    EXPECT_TRUE(wait_until(
        [&] {
            auto files = recordings(rec);
            return files.size() >= 2 && holds_coded_frame(files.back());
        },
        timing.retry_interval + 10.0));
    EXPECT_TRUE(s.on_loop([&] {
        auto relay = s.controller()._relay_for("stream_1");
        return relay && relay->is_connected() && !relay->is_reconnecting();
    }));
    EXPECT_TRUE(encoder->running());
    // The encoder never reconnected: one ingest connection throughout.
    EXPECT_EQ(cap.matching("OBS connected from").size(), 1u);
    encoder->stop(SIGINT, 10.0);
}

TEST_F(MediaIntegrity, ResetBeforeMidStreamHeaderRenewsTheSession) {
    TempDir media;
    const auto tags = ffmpeg::read_flv(record_source(media, 4.0));
    TempDir rec;
    NginxRtmp nginx(recording_nginx(rec, true));
    ASSERT_TRUE(nginx.start());
    log::Capture cap;
    rtmp::RelayTiming timing;
    timing.reconnect_delays = {0.2, 0.4, 0.8, 1.6, 2.0};
    Service s([&](StreamController& c) { to_nginx(c, nginx, false, "reset-key"); }, timing);
    const std::string kId = "stream_100";  // apart from the ids of the ingest's own connections

    // The test is the encoder: it hands the controller the file's messages itself, so it knows
    // which send is the first to meet the broken connection.
    s.call([&]() -> boost::asio::awaitable<void> {
        co_await s.controller()._on_connected(kId, nullptr);
        co_await s.controller()._on_key_received(kId, "reset-key");
        co_await s.controller()._on_published(kId, nullptr);
    });
    auto feed = [&](const ffmpeg::FlvTag& tag) {
        s.call([&]() -> boost::asio::awaitable<void> {
            const SharedBytes body = share(Bytes(tag.body));
            if (tag.type == 9) co_await s.controller()._recv_video(kId, body, tag.timestamp);
            if (tag.type == 8) co_await s.controller()._recv_audio(kId, body, tag.timestamp);
            if (tag.type == 18) co_await s.controller()._on_meta_received(kId, body, tag.timestamp);
        });
    };
    const ffmpeg::FlvTag* video_header = nullptr;
    for (const auto& tag : tags) {
        if (tag.type == 9 && is_sequence_header(tag.type, tag.body)) video_header = &tag;
    }
    ASSERT_NE(video_header, nullptr);

    // Headers and the first half, then a session (metadata opens it once the size is known; here
    // there is no real ingest connection, so it is opened as the metadata would).
    size_t i = 0;
    for (; i < tags.size() && tags[i].timestamp < 2000; ++i) feed(tags[i]);
    s.call([&]() -> boost::asio::awaitable<void> { co_await s.controller()._connect_to_twitch(kId); });
    ASSERT_TRUE(s.on_loop([&] {
        auto relay = s.controller()._relay_for(kId);
        return relay && relay->is_connected();
    }));
    ASSERT_TRUE(wait_until([&] { return !recordings(rec).empty(); }, 30.0));

    // The destination goes away and comes back; the next message is a sequence header.
    nginx.kill();
    next_wall_second();
    ASSERT_TRUE(nginx.start());
    sleep_s(0.3);
    ffmpeg::FlvTag header = *video_header;
    header.timestamp = tags[i].timestamp;
    feed(header);
    for (; i < tags.size(); ++i) feed(tags[i]);

    EXPECT_TRUE(wait_until([&] { return cap.contains("Successfully reconnected (stream: stream_100)"); }, 30.0));
    EXPECT_TRUE(cap.contains("Twitch connection lost, attempting to reconnect (stream: stream_100)..."));
    EXPECT_TRUE(wait_until(
        [&] {
            auto files = recordings(rec);
            return files.size() >= 2 && holds_coded_frame(files.back());
        },
        10.0));
    EXPECT_TRUE(s.on_loop([&] {
        auto relay = s.controller()._relay_for(kId);
        return relay && relay->is_connected();
    }));
    s.call([&]() -> boost::asio::awaitable<void> { co_await s.controller()._on_disconnected(kId, nullptr); });
    nginx.stop();
    // The renewed session carries the header and the frames after it, in order.
    const auto files = recordings(rec);
    ASSERT_GE(files.size(), 2u);
    const ffmpeg::Tally second = tally(files.back());
    EXPECT_GT(second.video, 0u);
    EXPECT_EQ(second.backwards, 0u);
}

// Coded video of the source, by body: its place in the source and whether it is a key frame
// (every frame of the test pattern differs from the others).
struct SourceVideo {
    std::map<Bytes, std::pair<size_t, bool>> place;
    size_t count = 0;
};

SourceVideo source_video(const std::string& file) {
    SourceVideo out;
    for (const auto& tag : ffmpeg::read_flv(file)) {
        if (tag.type != 9 || is_sequence_header(tag.type, tag.body) || tag.body.size() < 2 || tag.body[1] != 1) continue;
        out.place[tag.body] = {out.count++, (tag.body[0] >> 4) == 1};
    }
    return out;
}

// What every recording of a session must be: playing with no message, opened by the sequence
// headers and a key frame, its frames in source order, every jump in it onto a key frame, and no
// frame the previous recording already holds followed by a jump (a stale replay). Returns the
// source places of its video.
std::vector<size_t> check_session_recording(const std::string& file, const SourceVideo& src,
                                            const std::set<size_t>& before) {
    SCOPED_TRACE(file);
    int status = -1;
    EXPECT_EQ(ffmpeg::playback_messages(file, &status), "");
    EXPECT_EQ(status, 0);
    std::vector<size_t> places;
    bool video_header = false, audio_header = false;
    for (const auto& tag : ffmpeg::read_flv(file)) {
        if (tag.type == 9 && is_sequence_header(9, tag.body)) video_header = true;
        if (tag.type == 8 && is_sequence_header(8, tag.body)) audio_header = true;
        if (tag.type == 8 && !is_sequence_header(8, tag.body)) {
            EXPECT_TRUE(audio_header) << "audio before its header";
        }
        const auto it = src.place.find(tag.body);
        if (tag.type != 9 || it == src.place.end()) continue;
        EXPECT_TRUE(video_header) << "video before its header";
        const auto [place, key] = it->second;
        if (places.empty()) {
            EXPECT_TRUE(key) << "the recording starts with a frame that is not a key frame";
        } else if (place != places.back() + 1) {
            EXPECT_GT(place, places.back()) << "frame " << place << " after " << places.back();
            EXPECT_TRUE(key) << "a jump from frame " << places.back() << " to frame " << place << ", not a key frame";
            EXPECT_FALSE(before.count(places.back())) << "frames the previous recording holds, then a jump";
        }
        places.push_back(place);
    }
    EXPECT_FALSE(places.empty());
    return places;
}

// A destination down at the start for longer than the delay and the hold, or down mid-stream for
// a short and for a long outage (longer than the hold at a small delay): every recording opens
// with the headers and a key frame, continues where the last one stopped or at a key frame, and
// decodes; the late one holds every frame from its first key frame on.
TEST_F(MediaIntegrity, EverySessionOfAnOutageDecodesAndContinuesWithoutStaleFrames) {
    TempDir media;
    const std::string source = record_source(media, 30.0);
    const SourceVideo src = source_video(source);
    ASSERT_GE(src.count, 890u);

    struct Case {
        const char* name;
        int64_t delay_ms;
        double down_at;   // seconds after the encoder's first frame reached the ingest; < 0: at the start
        double down_for;  // seconds
    };
    const Case cases[] = {
        {"late destination", 2000, -1, 14.0},  // longer than delay + the hold's 10 s
        {"short outage", 3000, 6.0, 4.0},
        {"outage longer than the hold", 3000, 6.0, 13.0},
    };
    auto run_case = [&](const Case& k) {
        TempDir rec;
        NginxRtmp nginx(recording_nginx(rec, true));
        if (k.down_at >= 0) {
            ASSERT_TRUE(nginx.start());
        }
        rtmp::RelayTiming timing;
        timing.reconnect_delays = {0.2, 0.4, 0.8, 1.6, 2.0};
        timing.retry_interval = 0.5;
        const std::string key = "outage-key";
        Service s([&](StreamController& c) {
            to_nginx(c, nginx, false, key);
            c._change_delay(k.delay_ms);
        }, timing);
        auto encoder = publish_file(source, s.ingest_url(key));
        const double published = monotonic_now();
        if (k.down_at >= 0) {
            ASSERT_TRUE(wait_until([&] { return !recordings(rec).empty() && holds_coded_frame(recordings(rec)[0]); }, 20.0));
            sleep_s(std::max(0.0, published + k.down_at + static_cast<double>(k.delay_ms) / 1000.0 - monotonic_now()));
            nginx.kill();
        }
        sleep_s(k.down_for);
        next_wall_second();  // the renewed session's recording gets a name of its own
        ASSERT_TRUE(nginx.start());
        EXPECT_EQ(encoder->wait(60.0), 0);
        EXPECT_TRUE(wait_until([&] { return relays_gone(s); }, 20.0));
        nginx.stop();

        const auto files = recordings(rec);
        ASSERT_EQ(files.size(), k.down_at >= 0 ? 2u : 1u);
        std::set<size_t> before;
        for (const auto& file : files) {
            const auto places = check_session_recording(file, src, before);
            before = std::set<size_t>(places.begin(), places.end());
            if (file == files.back() && !places.empty()) {
                // Every frame from the session's first key frame on, to the end of the source.
                EXPECT_EQ(places.back(), src.count - 1);
                EXPECT_EQ(places.size(), src.count - places.front());
            }
        }
    };
    run_each_side_by_side(cases, run_case);
}

// Delay changes while live, at nginx: a raise (its two cuts land on key frames), a decrease whose
// burst keeps audio and video together, and new targets during a build-up (up, and below the old
// delay). Every recording decodes, and every frame of the source reaches nginx or is counted lost.
TEST_F(MediaIntegrity, DelayChangesWhileLiveKeepEveryFrameDecodableOrCounted) {
    TempDir media;
    const std::string source = record_source(media, 25.0);
    const SourceVideo src = source_video(source);
    ASSERT_GE(src.count, 740u);

    struct Case {
        const char* name;
        int64_t delay_ms;
        std::vector<std::pair<double, int64_t>> changes;  // (seconds after the publish, delay)
        bool burst;  // a decrease: audio and video must arrive together
    };
    const Case cases[] = {
        {"raise 2 s -> 8 s", 2000, {{5.0, 8000}}, false},
        {"decrease 9.9 s -> 2 s", 9900, {{12.0, 2000}}, true},
        {"new higher target during a build-up", 1000, {{5.0, 3000}, {7.0, 6000}}, false},
        {"new target below the old delay during a build-up", 2000, {{5.0, 4000}, {7.0, 1000}}, false},
    };
    auto run_case = [&](const Case& k) {
        TempDir rec;
        NginxRtmp nginx(recording_nginx(rec, true));
        ASSERT_TRUE(nginx.start());
        const std::string key = "changes-key";
        Service s([&](StreamController& c) {
            to_nginx(c, nginx, false, key);
            c._change_delay(k.delay_ms);
        });
        auto encoder = publish_file(source, s.ingest_url(key));
        const double published = monotonic_now();
        for (const auto& [at, to] : k.changes) {
            sleep_s(std::max(0.0, published + at - monotonic_now()));
            s.on_loop([&, to = to] { s.controller()._change_delay(to); });
        }
        EXPECT_EQ(encoder->wait(60.0), 0);
        EXPECT_TRUE(wait_until([&] { return relays_gone(s); }, 30.0));
        const int64_t counted = s.on_loop([&] { return s.service()._api_status().body.value("packets_lost_total", int64_t{0}); });
        nginx.stop();

        std::set<size_t> arrived;
        for (const auto& file : recordings(rec)) {
            SCOPED_TRACE(file);
            int status = -1;
            EXPECT_EQ(ffmpeg::playback_messages(file, &status), "");
            EXPECT_EQ(status, 0);
            int64_t last_video = -1, last_audio = -1, apart = 0;
            for (const auto& tag : ffmpeg::read_flv(file)) {
                if (tag.type == 9) {
                    const auto it = src.place.find(tag.body);
                    if (it != src.place.end()) arrived.insert(it->second.first);
                    last_video = tag.timestamp;
                }
                if (tag.type == 8) last_audio = tag.timestamp;
                if (last_video >= 0 && last_audio >= 0) apart = std::max(apart, std::abs(last_video - last_audio));
            }
            if (k.burst) {
                EXPECT_LE(apart, 100) << "audio and video apart in arrival order (ms)";
            }
        }
        EXPECT_LE(static_cast<int64_t>(src.count - arrived.size()), counted) << "frames missing beyond those counted";
    };
    run_each_side_by_side(cases, run_case);
}


// Every frame of a source, video and audio, by its bytes: where each stands in the source.
struct SourceFrames {
    std::map<Bytes, size_t> video, audio;
    size_t total() const { return video.size() + audio.size(); }
};

SourceFrames source_frames(const std::string& file) {
    SourceFrames out;
    for (const auto& tag : ffmpeg::read_flv(file)) {
        if ((tag.type != 8 && tag.type != 9) || is_sequence_header(tag.type, tag.body)) continue;
        auto& place = tag.type == 9 ? out.video : out.audio;
        place.emplace(tag.body, place.size());
    }
    return out;
}

// How many frames of the source none of the recordings holds.
size_t missing_from(const SourceFrames& src, const std::vector<std::string>& files) {
    std::set<size_t> video, audio;
    for (const auto& file : files) {
        for (const auto& tag : ffmpeg::read_flv(file)) {
            const auto& place = tag.type == 9 ? src.video : src.audio;
            if (tag.type != 8 && tag.type != 9) continue;
            if (const auto it = place.find(tag.body); it != place.end()) (tag.type == 9 ? video : audio).insert(it->second);
        }
    }
    return src.total() - video.size() - audio.size();
}

// Two streams of one service: the first through an outage longer than the hold (frames are lost),
// the second healthy. Each stream's lost count is what its own recordings miss, and the second
// starts again from 0.
TEST_F(MediaIntegrity, LostCountIsWhatEachStreamsRecordingsMiss) {
    TempDir media;
    ffmpeg::PublishOptions o;
    o.url = media.file("source.flv");
    o.seconds = 24.0;
    o.width = 320;
    o.height = 180;
    o.audio = ffmpeg::Audio::kAacNoise;
    Child made(ffmpeg::publish_argv(o), media.file("source.log"));
    ASSERT_EQ(made.wait(120.0), 0) << read_file(media.file("source.log"));
    const SourceFrames src = source_frames(o.url);
    ASSERT_GE(src.video.size(), 700u);  // every frame's bytes differ from every other's
    ASSERT_GE(src.audio.size(), 1000u);

    TempDir rec;
    NginxRtmp nginx(recording_nginx(rec, true));
    ASSERT_TRUE(nginx.start());
    rtmp::RelayTiming timing;
    timing.reconnect_delays = {0.5, 1.0, 1.0, 2.0, 2.0};
    timing.retry_interval = 2.0;
    const std::string key = "count-key";
    Service s(
        [&](StreamController& c) {
            to_nginx(c, nginx, false, key);
            c._change_delay(3000);
        },
        timing);
    auto status = [&] { return s.on_loop([&] { return s.service()._api_status().body; }); };

    // First stream: the destination goes away for 13 s, longer than the 10 s hold.
    auto encoder = publish_file(o.url, s.ingest_url(key));
    ASSERT_TRUE(wait_until([&] { return !recordings(rec).empty() && holds_coded_frame(recordings(rec)[0]); }, 30.0));
    sleep_s(2.0);
    nginx.kill();
    sleep_s(13.0);
    next_wall_second();
    ASSERT_TRUE(nginx.start());
    EXPECT_EQ(encoder->wait(60.0), 0);
    ASSERT_TRUE(wait_until([&] { return status()["figures"]["scope"] == "ended"; }, 30.0));
    const ordered_json first = status();
    const std::vector<std::string> first_files = recordings(rec);

    // Second stream, healthy.
    next_wall_second();
    encoder = publish_file(o.url, s.ingest_url(key));
    ASSERT_TRUE(wait_until([&] { return status()["figures"]["scope"] == "live"; }, 30.0));
    EXPECT_EQ(status()["packets_lost_total"], 0);
    EXPECT_EQ(encoder->wait(60.0), 0);
    ASSERT_TRUE(wait_until([&] { return status()["figures"]["scope"] == "ended"; }, 30.0));
    const ordered_json second = status();
    nginx.stop();
    std::vector<std::string> second_files;
    for (const auto& file : recordings(rec)) {
        if (std::find(first_files.begin(), first_files.end(), file) == first_files.end()) second_files.push_back(file);
    }
    ASSERT_FALSE(second_files.empty());

    const size_t missing_first = missing_from(src, first_files);
    EXPECT_GT(missing_first, 0u);
    EXPECT_EQ(first["packets_lost_total"].get<size_t>(), missing_first) << first.dump();
    EXPECT_GT(first["packet_loss_pct"].get<double>(), 0.0);
    EXPECT_LE(first["packet_loss_pct"].get<double>(), 100.0);

    EXPECT_EQ(missing_from(src, second_files), 0u);
    EXPECT_EQ(second["packets_lost_total"], 0) << second.dump();
    EXPECT_EQ(second["packet_loss_pct"], 0.0);
    EXPECT_EQ(second["packets_received"].get<size_t>(), first["packets_received"].get<size_t>());
}

}  // namespace
}  // namespace tv::test
