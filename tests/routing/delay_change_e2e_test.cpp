// Delay changes while live, against nginx's RTMP module, each sequence with each kind of encoder:
// every frame the encoder sent reaches the healthy destination at least once, the status counts
// lost exactly what never arrived (none here), frames sent a second time are a figure of their
// own and not forwarded twice, each track's decode times go forward across every cut, and the
// recordings, and a viewer that opens the live stream before the first change, play with no
// message from ffmpeg.
// A skip to live just after a decrease throws media away: that is its own figure, not a loss.
// Delays are scaled down from a user's (5 -> 15 -> 30 s becomes 1 -> 3 -> 6 s): what matters is
// where each change falls (during a build-up, below the old delay, after the switch).
#include <future>
#include <map>
#include <string>

#include "delay_change_run.h"

namespace tv::test {
namespace {

constexpr double kSourceSeconds = 14.0;

// One source per kind of encoder, made once for the process (side by side).
const std::map<std::string, std::string>& sources() {
    static TempDir dir;
    static const std::map<std::string, std::string> made = [] {
        std::map<std::string, std::future<std::string>> runs;
        for (const auto& e : kEncoders) {
            runs.emplace(e.name, std::async(std::launch::async, [&e] { return make_source(dir, e, kSourceSeconds); }));
        }
        std::map<std::string, std::string> out;
        for (auto& [name, run] : runs) out.emplace(name, run.get());
        return out;
    }();
    return made;
}

class DelayChange : public ::testing::TestWithParam<Sequence> {
protected:
    void SetUp() override {
        if (!have_peers()) TV_SKIP_WITHOUT_PEER("ffmpeg, ffprobe or nginx with the RTMP module missing");
    }
};

// Every recording and the viewer play with no message; each recording's decode times go forward
// per track and opens on a key frame whose pictures come after what was shown before.
void expect_clean_playback(const SequenceOutcome& out) {
    ASSERT_FALSE(out.recordings.empty());
    for (size_t i = 0; i < out.recordings.size(); ++i) {
        EXPECT_EQ(out.recording_messages[i], "") << out.recordings[i];
    }
    EXPECT_EQ(out.viewer_messages, "") << "the live viewer";
    EXPECT_GT(out.viewer.video, 0u) << "the live viewer saw no video";
    EXPECT_EQ(out.viewer.backwards, 0u) << "the live viewer";
    const Delivered& d = out.delivered;
    EXPECT_EQ(d.dts_not_forward, 0u) << describe(d);
    EXPECT_EQ(d.key_behind, 0u) << describe(d);
    EXPECT_EQ(d.starts_without_key, 0u) << describe(d);
    EXPECT_EQ(d.foreign, 0u) << describe(d);
}

TEST_P(DelayChange, EveryFrameArrivesAndOnlyWhatNeverArrivedIsLost) {
    const Sequence& seq = GetParam();
    const auto& made = sources();
    run_each_side_by_side(kEncoders, [&](const EncoderKind& e) {
        const std::string source = made.at(e.name);
        TempDir rec;
        const SequenceOutcome out = run_sequence(source, seq, rec);
        ASSERT_EQ(out.failure, "");
        const Delivered& d = out.delivered;
        // Every frame of the source has bytes of its own, so each is found again.
        ASSERT_EQ(d.distinct_video, d.sent_video);
        ASSERT_EQ(d.distinct_audio, d.sent_audio);
        expect_clean_playback(out);

        EXPECT_EQ(d.missing(), 0u) << describe(d);
        const auto missing = static_cast<int64_t>(d.missing());
        EXPECT_EQ(out.status["packets_lost_total"].get<int64_t>(), missing) << out.status.dump();
        EXPECT_EQ(figure(out.status, "lost"), missing) << out.status.dump();
        // Each frame is forwarded once: a repeat is no second forward (received also counts the
        // sequence headers and the end-of-stream marker).
        EXPECT_GE(figure(out.status, "forwarded"), static_cast<int64_t>(d.sent() - d.missing())) << out.status.dump();
        EXPECT_LE(figure(out.status, "forwarded"), figure(out.status, "received")) << out.status.dump();
        // What nginx got a second time (the build-up's repeat, a cut back's resend) is a figure of
        // its own.
        EXPECT_EQ(figure(out.status, "repeated"), static_cast<int64_t>(d.repeated)) << describe(d) << "\n"
                                                                                   << out.status.dump();
    });
}

// The sequences a user goes through, scaled down; each change lands where the name says.
const Sequence kSequences[] = {
    {"single_raise", 2000, {{4.0, 4000}}},
    {"raise_then_lower_during_build_up", 1000, {{3.0, 4000}, {4.5, 2500}}},
    {"lower_during_build_up_below_old_delay", 2000, {{3.0, 5000}, {4.5, 1000}}},
    // 1 -> 4 -> 1.5 s during the build-up, then 4 s again and 1.5 s once it is built.
    {"several_in_a_row", 1000, {{3.0, 4000}, {4.0, 1500}, {6.0, 4000}, {10.5, 1500}}},
    {"raise_during_a_raise", 1000, {{3.0, 3000}, {4.0, 6000}}},       // 5 -> 15 -> 30 s
    {"raise_then_far_below", 2000, {{3.0, 4000}, {4.2, 400}}},        // 5 -> 10 -> 1 s
};

INSTANTIATE_TEST_SUITE_P(Sequences, DelayChange, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// A decrease, then a skip to live within 50 ms, while the burst of the decrease is on its way:
// what the skip throws away is its own figure; nothing is lost, and the rest arrives and plays.
TEST(DelayChangeSkip, SkipToLiveAfterADecreaseCountsWhatItThrewAwayNotLost) {
    if (!have_peers()) TV_SKIP_WITHOUT_PEER("ffmpeg, ffprobe or nginx with the RTMP module missing");
    const Sequence seq{"skip_after_decrease", 6000, {{8.0, 3000}, {8.05, kSkipToLive}}};  // 16 -> 7.4 s, then live
    const EncoderKind& e = kEncoders[0];
    SCOPED_TRACE(e.name);
    TempDir rec;
    const SequenceOutcome out = run_sequence(sources().at(e.name), seq, rec);
    ASSERT_EQ(out.failure, "");
    const Delivered& d = out.delivered;
    ASSERT_EQ(d.distinct_video, d.sent_video);
    ASSERT_EQ(d.distinct_audio, d.sent_audio);
    expect_clean_playback(out);

    EXPECT_GT(d.missing(), 0u) << "the skip threw nothing away: " << describe(d);
    EXPECT_EQ(out.status["packets_lost_total"], 0) << out.status.dump();
    EXPECT_EQ(figure(out.status, "lost"), 0) << out.status.dump();
    EXPECT_EQ(figure(out.status, "skipped"), static_cast<int64_t>(d.missing()))
        << describe(d) << "\n" << out.status.dump();
    // Nothing is held once the stream has ended: every frame received was released, dropped or
    // thrown away by the skip (which also throws away frames released and not yet sent).
    const int64_t received = figure(out.status, "received");
    const int64_t released = figure(out.status, "released"), dropped = figure(out.status, "dropped");
    EXPECT_LE(released + dropped, received) << out.status.dump();
    EXPECT_GE(released + dropped + figure(out.status, "skipped"), received) << out.status.dump();
}

}  // namespace
}  // namespace tv::test
