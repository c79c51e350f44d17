// The relay against real destinations: nginx with its RTMP module receives a session built from
// an FLV that ffmpeg recorded, ffmpeg and ffprobe read it back; nginx killed and restarted
// mid-stream; nginx refusing the publish; ffmpeg's own listener, whose set-up replies differ;
// a destination that never answers; a destination that stops reading.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <sstream>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/log.h"
#include "relay/flv_file.h"
#include "relay/relay_test_util.h"
#include "support/nginx.h"
#include "support/support.h"

namespace tv::rtmp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run;

// The mixed-case part is what ReadBackMatchesTheRecording searches the log lines for, so a change
// here must be made there as well.
constexpr const char* kKey = "relaytest_SeCrEtKeY";

// Suspends on a timer of the running executor instead of blocking the thread, so other coroutines
// on the same io_context go on during the wait.
asio::awaitable<void> sleep_for(double s) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(s)));
    co_await t.async_wait(asio::use_awaitable);
}

// Runs a command to its end and returns what it printed.
std::string capture(std::vector<std::string> argv, double timeout_s = 60) {
    // Declared before the child so that the folder holding its output is removed only after the
    // child object is gone.
    test::TempDir dir;
    test::Child child(std::move(argv), dir.file("out"));
    // A command that outlasts the timeout is killed and what it had printed so far is returned.
    // The exit status is dropped, so callers notice a failure only through missing or unexpected
    // output.
    if (child.wait(timeout_s) == -1) child.stop(SIGKILL);
    return test::read_file(dir.file("out"));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// Decode timestamps (ms) of one kind of packet of a file, made relative to the first.
std::vector<int64_t> packet_times(const std::string& file, const char* kind) {
    std::vector<int64_t> out;
    // The csv form without a section name gives one number per line. Any line that does not start
    // with a number would make stoll throw and fail the test.
    for (const auto& line : lines_of(capture({"ffprobe", "-v", "error", "-select_streams", kind, "-show_entries",
                                              "packet=dts", "-of", "csv=p=0", file})))
        out.push_back(std::stoll(line));
    // Runs from the back because out[0] is the base and becomes 0 when its turn comes. {40, 73,
    // 107} gives {0, 33, 67}; going forwards would zero the base first and leave 73 and 107 as
    // they were.
    for (size_t i = out.size(); i-- > 0;) out[i] -= out[0];
    return out;
}

std::vector<int64_t> relative(const std::vector<int64_t>& v) {
    std::vector<int64_t> out = v;
    // The base is read from the untouched input, so the order of the loop does not matter here.
    for (auto& x : out) x -= v.empty() ? 0 : v[0];
    return out;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// Resident memory of this test process, which holds the relay and its queues. stol skips the
// padding after the label and stops at the unit; where the file or the line is absent the result
// is 0.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Fixture for all the relay tests. The suite records one FLV and parses it once; before each test
// SetUp sorts the tags into the metadata, the two codec headers and the media frames. A test then
// connects relay_, calls send_init and feeds frames through send_media. Coroutines advance only
// while run drives io_, so anything that blocks the thread also holds the relay still.
class RelayNginx : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves recording_dir_ null, which SetUp takes as the sign to skip.
        if (!test::NginxRtmp::available() || !test::have_program("ffmpeg") || !test::have_program("ffprobe")) return;
        recording_dir_ = new test::TempDir();
        const std::string file = recording_dir_->file("source.flv");
        // Four seconds at 30 frames a second give about 120 video frames, and AAC at 44100 Hz with
        // 1024 samples a frame about 172 audio frames. The tests that send half of media_ rely on
        // each half lasting about two seconds. The zerolatency tuning turns B-frames off, so
        // frames are stored in the order they are shown.
        capture({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=30",
                 "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "4", "-c:v", "libx264", "-preset",
                 "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-g", "30", "-c:a", "aac", "-b:a", "128k",
                 "-ar", "44100", "-f", "flv", file},
                120);
        tags_ = test::parse_flv(test::read_file(file));
    }
    static void TearDownTestSuite() {
        delete recording_dir_;
        recording_dir_ = nullptr;
    }

    void SetUp() override {
        if (!recording_dir_) TV_SKIP_WITHOUT_PEER("nginx with the RTMP module, ffmpeg or ffprobe missing");
        // Catches a recording that failed, since capture does not report ffmpeg's exit status.
        ASSERT_GT(tags_.size(), 100u);
        for (const auto& t : tags_) {
            // Only the first script tag and the first header of each kind are set aside. Later
            // script tags are dropped, while a repeated header would land in media_. The
            // end-of-sequence tag lands there too, so it is sent like a frame, and the tests leave
            // it out when they count what a reader should see.
            if (t.type == 18 && !metadata_) metadata_ = share(test::set_data_frame(t));
            else if (t.is_video() && t.is_sequence_header() && !video_header_) video_header_ = share(t.data);
            else if (t.is_audio() && t.is_sequence_header() && !audio_header_) audio_header_ = share(t.data);
            else if (t.is_video() || t.is_audio()) media_.push_back(t);
        }
        ASSERT_TRUE(metadata_ && video_header_ && audio_header_);
    }

    static RelayTiming timing() {
        RelayTiming t;  // product values, but a shorter wait for the publish's answer
        t.publish_reply_timeout_second = 0.5;
        return t;
    }

    // An ffmpeg reader on the destination stream; returns once nginx reports it playing.
    std::unique_ptr<test::Child> start_reader(test::NginxRtmp& nginx, const std::string& out, size_t plays_before) {
        // The reader copies the streams without re-encoding, so the packets in its file can be
        // compared with those sent.
        auto reader = std::make_unique<test::Child>(
            std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                     nginx.url("live") + "/" + kKey, "-c", "copy", "-f", "flv", out},
            out + ".log");
        // Past the deadline the reader is returned all the same, and the test then fails on what
        // the output file lacks.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // Compares with a count taken earlier because the log may already hold plays from a
        // previous reader. Having the reader in place before the relay publishes is what lets it
        // see the stream from its first frame.
        while (count_of(nginx.error_log(), "play: name='") <= plays_before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return reader;
    }

    // Call this after each successful connect and before send_media: a decoder can do nothing with
    // H.264 or AAC frames until it has their headers. Both headers go out at time 0, and the first
    // failed send skips the rest.
    bool send_init() {
        return run(io_, relay_->send_metadata(metadata_)) && run(io_, relay_->send_video(video_header_, 0)) &&
               run(io_, relay_->send_audio(audio_header_, 0));
    }

    // Sends media_[from, to) paced at `speed` times real time, `shift` ms later than recorded;
    // stops at the first failed send.
    size_t send_media(size_t from, size_t to, double speed, int64_t shift = 0) {
        const auto start = std::chrono::steady_clock::now();
        // Read before the loop starts, so from has to be a valid index even if to equals it.
        const int64_t t0 = media_[from].timestamp;
        for (size_t i = from; i < to; ++i) {
            const auto& t = media_[i];
            // Measured from the start of the call rather than from the previous frame, so delays
            // do not add up. With t0 at 500 and speed 2, a frame stamped 1500 is due after 0.5 s;
            // a frame already late goes out at once.
            const double due = static_cast<double>(t.timestamp - t0) / 1000.0 / speed;
            const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (due > now) run(io_, sleep_for(due - now));
            const bool ok = t.is_video() ? run(io_, relay_->send_video(share(t.data), t.timestamp + shift))
                                         : run(io_, relay_->send_audio(share(t.data), t.timestamp + shift));
            // The index of the frame that failed, so the caller can resume from it. A return equal
            // to to means everything was sent.
            if (!ok) return i;
        }
        return to;
    }

    static int wait_reader(test::Child& reader) {
        int st = reader.wait(15);
        // SIGINT makes ffmpeg finish its output file before it exits, whereas SIGKILL would leave
        // it incomplete.
        if (st == -1) st = reader.stop(SIGINT, 5);
        return st;
    }

    // Shared by the whole suite so that the encoding runs once; tests read tags_ and must not
    // change it.
    static inline test::TempDir* recording_dir_ = nullptr;
    static inline std::vector<test::FlvTag> tags_;

    // Declared before relay_ and tcp_listener_, and so destroyed after them: both work on this
    // context.
    asio::io_context io_;
    log::Capture logs_;
    test::TempDir work_;
    std::shared_ptr<RelayForwarder> relay_;
    SharedBytes metadata_, video_header_, audio_header_;
    std::vector<test::FlvTag> media_;
    // A member so that the port stays open for as long as the test runs.
    std::optional<asio::ip::tcp::acceptor> tcp_listener_;
};

TEST_F(RelayNginx, ReadBackMatchesTheRecording) {
    test::NginxRtmp nginx;
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    const std::string out = work_.file("readback.flv");
    // No player is in the log yet, hence 0. The reader must be playing before the relay connects,
    // or the comparison of times below would miss the opening frames.
    auto reader = start_reader(nginx, out, 0);

    relay_ = std::make_shared<RelayForwarder>(nginx.url("live"), kKey, 1, timing());
    ASSERT_TRUE(run(io_, relay_->connect())) << relay_->last_connection_error().value_or("");
    ASSERT_TRUE(send_init());
    ASSERT_EQ(send_media(0, media_.size(), 4.0), media_.size());
    // Disconnecting first ends the publish in order before the server goes away.
    run(io_, relay_->disconnect());
    nginx.stop();  // the reader ends (and writes its file out) when the server goes
    wait_reader(*reader);

    const std::string streams = capture({"ffprobe", "-v", "error", "-show_entries",
                                         "stream=codec_name,width,height,sample_rate", "-of", "compact=p=0", out});
    EXPECT_NE(streams.find("codec_name=h264|width=640|height=360"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac|sample_rate=44100"), std::string::npos) << streams;

    std::vector<int64_t> video, audio;
    for (const auto& t : media_) {
        if (t.is_video() && !t.is_end_of_sequence()) video.push_back(t.timestamp);
        if (t.is_audio()) audio.push_back(t.timestamp);
    }
    // Both sides are taken relative to their first packet, so only the spacing and the number of
    // packets have to agree, not the reader's starting time.
    EXPECT_EQ(packet_times(out, "v"), relative(video));
    EXPECT_EQ(packet_times(out, "a"), relative(audio));
    // The 2 are the video and audio headers sent by send_init, which count as frames. The metadata
    // does not.
    EXPECT_EQ(relay_->stats().video_frames + relay_->stats().audio_frames, media_.size() + 2);
    for (const auto& line : logs_.lines()) EXPECT_EQ(line.find("SeCrEtKeY"), std::string::npos) << line;
}

TEST_F(RelayNginx, ReconnectsAfterTheServerIsKilledAndRestarted) {
    test::NginxRtmp nginx;
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    auto reader1 = start_reader(nginx, work_.file("before.flv"), 0);

    RelayTiming t = timing();
    // The first attempt comes at about 0.3 s and the second at about 2.3 s. The restart begins
    // after 0.6 s, so it falls between the two.
    t.reconnect_delays = {0.3, 2.0, 1.0, 1.0, 1.0};
    relay_ = std::make_shared<RelayForwarder>(nginx.url("live"), kKey, 1, t);
    ASSERT_TRUE(run(io_, relay_->connect()));
    ASSERT_TRUE(send_init());
    const size_t half = media_.size() / 2;
    ASSERT_EQ(send_media(0, half, 2.0), half);

    nginx.kill();
    wait_reader(*reader1);
    // The break shows on a later send: the relay never reads after set-up.
    size_t failed_at = send_media(half, media_.size(), 2.0);
    ASSERT_LT(failed_at, media_.size());
    EXPECT_FALSE(relay_->is_connected());

    // First attempt after 0.3 s meets a closed port; the server is back before the second.
    auto renewal = asio::co_spawn(io_, relay_->reconnect(), asio::use_future);
    // The spawned reconnect does not move until io_ is run. These 0.6 s let its first attempt fail
    // while the port is still closed.
    run(io_, sleep_for(0.6));
    // Taken before the restart so that the play of the first reader is not mistaken for the
    // second.
    const size_t plays = count_of(nginx.error_log(), "play: name='");
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    // This wait blocks the thread and io_ is not run meanwhile, so the second attempt cannot go
    // out before the new reader is playing, even if its delay has passed.
    auto reader2 = start_reader(nginx, work_.file("after.flv"), plays);
    while (renewal.wait_for(0s) != std::future_status::ready) run(io_, sleep_for(0.05));
    // Reached only once the future is ready. Calling get earlier would block the very thread that
    // has to run the reconnect.
    ASSERT_TRUE(renewal.get()) << relay_->last_connection_error().value_or("");
    EXPECT_TRUE(logs_.contains("WARNING - Reconnection attempt 1 failed: Connection refused"));
    EXPECT_TRUE(logs_.contains("INFO - Reconnection successful after 2 attempts"));

    // As routing does after a renewal: headers first, then the stream goes on.
    ASSERT_TRUE(send_init());
    // Starts with the frame whose send failed, so that one is offered again.
    ASSERT_EQ(send_media(failed_at, media_.size(), 2.0), media_.size());
    run(io_, relay_->disconnect());
    nginx.stop();
    wait_reader(*reader2);

    size_t video_after = 0;
    for (size_t i = failed_at; i < media_.size(); ++i)
        video_after += media_[i].is_video() && !media_[i].is_end_of_sequence();
    const auto times = packet_times(work_.file("after.flv"), "v");
    // The new reader should hold exactly the frames from failed_at on; those lost around the kill
    // are in neither count.
    EXPECT_EQ(times.size(), video_after);
    const std::string streams = capture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                         "-of", "compact=p=0", work_.file("after.flv")});
    EXPECT_NE(streams.find("codec_name=h264|width=640|height=360"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
}

// RTMP times are 32 bits: a session's times past 2^32 ms wrap, and the destination goes on
// receiving. nginx records each frame at its time less the first frame's, modulo 2^32, and
// writes a frame whose difference reads as negative in 32 bits at 0.
TEST_F(RelayNginx, TimesPastTwoToThe32WrapAndNginxRecordsOn) {
    test::NginxRtmp::Options options;
    // nginx writes the session to a file named after the stream in the test's own folder, which is
    // read back below without an ffmpeg reader in between.
    options.app_directives = "record all; record_path " + work_.path() + "; record_unique off;";
    test::NginxRtmp nginx(options);
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    relay_ = std::make_shared<RelayForwarder>(nginx.url("live"), kKey, 1, timing());
    ASSERT_TRUE(run(io_, relay_->connect())) << relay_->last_connection_error().value_or("");
    ASSERT_TRUE(send_init());
    const size_t half = media_.size() / 2;
    ASSERT_EQ(send_media(0, half, 8.0), half);
    // The rest 49.7 days on, crossing 2^32 one second in: one session throughout.
    const int64_t shift = (int64_t{1} << 32) - 1000 - media_[half].timestamp;
    ASSERT_EQ(send_media(half, media_.size(), 8.0, shift), media_.size());
    EXPECT_TRUE(relay_->is_connected());
    EXPECT_EQ(relay_->reconnect_attempts(), 0);
    run(io_, relay_->disconnect());
    nginx.stop();

    std::vector<test::FlvTag> recorded;
    for (auto& t : test::parse_flv(test::read_file(work_.file(std::string(kKey) + ".flv"))))
        if ((t.is_video() || t.is_audio()) && !t.is_sequence_header()) recorded.push_back(std::move(t));
    // Must stop the test on a mismatch, because the loop below indexes both vectors together.
    ASSERT_EQ(recorded.size(), media_.size()) << nginx.error_log();
    size_t after_wrap = 0;
    for (size_t i = 0; i < media_.size(); ++i) {
        const int64_t sent = media_[i].timestamp + (i < half ? 0 : shift);
        const auto low = static_cast<uint32_t>(sent);
        // Sent at 2^32 - 1000, the low 32 bits read as -1000 when signed, so 0 is expected; sent
        // at 2^32 + 500, they are 500 and stay 500. No base is taken off because send_init's
        // headers went out at 0.
        const int64_t expected = static_cast<int32_t>(low) < 0 ? 0 : low;
        after_wrap += sent >= (int64_t{1} << 32);
        EXPECT_EQ(recorded[i].data, media_[i].data) << i;
        EXPECT_EQ(recorded[i].timestamp, expected) << i << " sent at " << sent;
    }
    // Makes sure the second half really crossed 2^32; otherwise the comparisons above could pass
    // without testing the wrap.
    EXPECT_GT(after_wrap, 30u);
    EXPECT_TRUE(logs_.matching("does not fit").empty());
}

TEST_F(RelayNginx, PublishRefusedByNginxIsAFailedConnect) {
    test::NginxRtmp::Options options;
    options.app_directives = "deny publish all;";
    test::NginxRtmp nginx(options);
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    relay_ = std::make_shared<RelayForwarder>(nginx.url("live"), kKey, 1, timing());
    EXPECT_FALSE(run(io_, relay_->connect()));
    EXPECT_FALSE(relay_->is_connected());
    EXPECT_EQ(relay_->last_connection_error(), "Connection closed by the server during set-up (publish)");
    // After a failed connect the sends must be turned down, and none of them may show in the
    // packet count.
    EXPECT_FALSE(send_init());
    EXPECT_EQ(relay_->stats().packets_sent, 0u);
}

// ffmpeg's own RTMP listener answers releaseStream and FCPublish, unlike nginx.
TEST_F(RelayNginx, PublishesToFfmpegsOwnListener) {
    const int port = test::free_port();
    const std::string out = work_.file("ffmpeg.flv");
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live";
    test::Child listener({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-listen", "1", "-f", "flv",
                          "-i", url + "/" + kKey, "-c", "copy", "-f", "flv", out},
                         out + ".log");
    relay_ = std::make_shared<RelayForwarder>(url, kKey, 1, timing());
    // The listener takes one connection: no probe, attempts until it is up.
    bool connected = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!connected && std::chrono::steady_clock::now() < deadline) {
        connected = run(io_, relay_->connect());
        if (!connected) {
            // Only a refused connection may be retried. Any other error means an attempt got
            // through and used up the single connection the listener takes.
            ASSERT_EQ(relay_->last_connection_error(), "Connection refused");
            run(io_, sleep_for(0.05));
        }
    }
    ASSERT_TRUE(connected);
    // Either line shows that an answer to one of the set-up commands was read.
    EXPECT_TRUE(logs_.contains("Forwarder received command: onFCPublish") ||
                logs_.contains("Forwarder received command: _result"));
    ASSERT_TRUE(send_init());
    ASSERT_EQ(send_media(0, media_.size(), 8.0), media_.size());
    run(io_, relay_->disconnect());
    // This listener ends by itself once the publisher has left, and only then is its output file
    // complete; -1 means it is still running.
    ASSERT_NE(listener.wait(15), -1) << test::read_file(out + ".log");

    size_t video = 0, audio = 0;
    for (const auto& t : media_) {
        video += t.is_video() && !t.is_end_of_sequence();
        audio += t.is_audio();
    }
    EXPECT_EQ(packet_times(out, "v").size(), video);
    EXPECT_EQ(packet_times(out, "a").size(), audio);
}

TEST_F(RelayNginx, DestinationThatNeverAnswers) {
    // Accepts TCP (the kernel completes it from the backlog) and never says a word.
    tcp_listener_.emplace(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    RelayTiming t = timing();
    t.handshake_read_timeout = 0.5;
    relay_ = std::make_shared<RelayForwarder>(
        "rtmp://127.0.0.1:" + std::to_string(tcp_listener_->local_endpoint().port()) + "/live", kKey, 1, t);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(io_, relay_->connect()));
    const auto took = std::chrono::steady_clock::now() - start;
    // Slightly under 500 ms to leave room for clock and timer rounding, yet enough to show that
    // the relay waited instead of failing at once.
    EXPECT_GE(took, 490ms);
    EXPECT_LT(took, 8s);  // the 0.5 s timeout, not the default 10 s
    EXPECT_EQ(relay_->last_connection_error(), "Handshake failed");
    EXPECT_TRUE(logs_.contains("ERROR - Handshake timeout"));
}

TEST_F(RelayNginx, DestinationWhoseTcpOpenHangs) {
    // A listener whose accept queue is full drops further connection attempts: the open hangs.
    tcp_listener_.emplace(io_);
    const asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    tcp_listener_->open(any.protocol());
    tcp_listener_->bind(any);
    // The smallest backlog, so a few connections that nobody accepts are enough to fill the queue.
    tcp_listener_->listen(0);
    const auto ep = tcp_listener_->local_endpoint();
    // The sockets stay in this vector until the test ends, since closing them could free places in
    // the queue. Their connect results are ignored, as some may never complete.
    std::vector<asio::ip::tcp::socket> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.emplace_back(io_);
        fillers.back().async_connect(ep, [](boost::system::error_code) {});
    }
    // The connects only start once io_ is run, and the queue has to be full before the relay
    // tries.
    run(io_, sleep_for(0.1));
    RelayTiming t = timing();
    // Both waits are shortened because either may be the one that ends the attempt; even one after
    // the other they take about 1 s, within the 3 s limit below.
    t.tcp_connect_timeout = 0.5;
    t.handshake_read_timeout = 0.5;
    relay_ = std::make_shared<RelayForwarder>("rtmp://127.0.0.1:" + std::to_string(ep.port()) + "/live", kKey, 1, t);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(io_, relay_->connect()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_TRUE(relay_->last_connection_error());
    // Either the open timed out or, if the kernel let it through, the silent handshake did.
    const std::string err = *relay_->last_connection_error();
    EXPECT_TRUE(err == "TCP connect timed out" || err == "Handshake failed") << err;
}

TEST_F(RelayNginx, DestinationThatStopsReading) {
    test::NginxRtmp nginx;
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    RelayTiming t = timing();
    t.drain_timeout = 1.0;
    // Taken before any frame is built, as the base for the growth measured in the second half.
    const long rss_before = rss_kib();

    // Frames awaited one by one: once the kernel buffers are full the drain times out.
    relay_ = std::make_shared<RelayForwarder>(nginx.url("live"), kKey, 1, t);
    ASSERT_TRUE(run(io_, relay_->connect()));
    ASSERT_TRUE(send_init());
    // A stopped process keeps its sockets open, so the kernel goes on accepting bytes until its
    // buffers are full, and no close or reset reaches the relay.
    nginx.signal(SIGSTOP);
    int sent = 0;
    while (sent < 4000 && run(io_, relay_->send_video(share(Bytes(64 * 1024, 0x17)), sent * 33))) ++sent;
    // 4000 frames of 64 KiB are 250 MiB, far more than socket buffers hold, so reaching 4000 would
    // mean that the drain timeout never ended the session.
    EXPECT_LT(sent, 4000);
    EXPECT_FALSE(relay_->is_connected());
    ASSERT_TRUE(relay_->last_connection_error());
    EXPECT_EQ(*relay_->last_connection_error(), "Connection error: write timed out: the destination is not taking data");
    run(io_, relay_->disconnect());  // returns although the server is stuck

    // Frames offered faster than they leave: the queue bound fails the session instead of growing.
    nginx.signal(SIGCONT);
    // The suffix gives this session a stream name of its own, separate from the one the first
    // relay published.
    auto relay2 = std::make_shared<RelayForwarder>(nginx.url("live"), std::string(kKey) + "2", 1, t);
    ASSERT_TRUE(run(io_, relay2->connect()));
    nginx.signal(SIGSTOP);
    constexpr int kFrames = 2000;  // 125 MiB offered
    // One slot per frame: -1 while its send is pending, then 0 for failed or 1 for sent. Each
    // coroutine shares ownership of the vector and of relay2, so both outlive every send.
    auto results = std::make_shared<std::vector<int>>(kFrames, -1);
    for (int i = 0; i < kFrames; ++i) {
        asio::co_spawn(io_, [relay2, results, i]() -> asio::awaitable<void> {
            (*results)[static_cast<size_t>(i)] = co_await relay2->send_video(share(Bytes(64 * 1024, 0x18)), i * 33);
        }, asio::detached);
    }
    run(io_, sleep_for(0.2));
    // Sampled shortly after the burst, when queued frames would weigh most.
    const long rss_peak = rss_kib();
    while (std::count(results->begin(), results->end(), -1) > 0) run(io_, sleep_for(0.05));
    // With the server stopped only what fits the queue and the kernel buffers can succeed, so most
    // sends must fail.
    EXPECT_GT(std::count(results->begin(), results->end(), 0), kFrames / 2);
    EXPECT_FALSE(relay2->is_connected());
    ASSERT_TRUE(relay2->last_connection_error());
    EXPECT_EQ(relay2->last_connection_error()->rfind("Connection error: ", 0), 0u) << *relay2->last_connection_error();
    // The limit is 48 MiB against 125 MiB offered; a queue that held on to every frame would go
    // past it.
    EXPECT_LT(rss_peak - rss_before, 48 * 1024) << "KiB";
    // Lets the server run again before the disconnect.
    nginx.signal(SIGCONT);
    run(io_, relay2->disconnect());
}

}  // namespace
}  // namespace tv::rtmp
