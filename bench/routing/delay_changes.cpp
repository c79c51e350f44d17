// Delay changes against nginx's RTMP module, at a user's delays: for each sequence of changes and
// each kind of encoder, one JSON line with the frames that never reached nginx, what the status
// counted lost, the frames nginx got a second time (and the status's figure for them), what a skip
// threw away, the largest A/V offset at nginx, and whether the recordings and a live viewer
// played with no message.
// Usage: bench_delay_changes <encoder> [sequence ...]   (no sequence: all of them, side by side)
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "routing/delay_change_run.h"

using namespace tv;
using namespace tv::test;

namespace {

// Length of the generated source. The steps below have to fall inside it; the latest is at 24 s.
constexpr double kSourceSeconds = 60.0;

// Each entry is a name, the delay at the start in ms, and the steps as {second, new delay in ms}.
// The first one starts at 5000 ms and goes to 10000 ms at 10 s. kSkipToLive takes the place of a
// delay to mark a jump to live.
const Sequence kSequences[] = {
    {"single_raise", 5000, {{10.0, 10000}}},
    {"raise_then_lower_during_build_up", 2000, {{8.0, 8000}, {11.0, 5000}}},
    {"lower_during_build_up_below_old_delay", 2000, {{8.0, 6000}, {11.0, 1000}}},
    {"several_in_a_row", 1000, {{8.0, 6000}, {10.0, 2000}, {14.0, 6000}, {24.0, 2000}}},
    {"raise_during_a_raise", 5000, {{8.0, 15000}, {11.0, 30000}}},
    {"raise_then_far_below", 5000, {{8.0, 10000}, {11.0, 1000}}},
    {"skip_after_decrease", 16000, {{20.0, 7400}, {20.1, kSkipToLive}}},
};

std::string steps_of(const Sequence& s) {
    std::ostringstream o;
    o << s.start_ms;
    for (const auto& step : s.steps) {
        o << ", " << (step.to_ms == kSkipToLive ? std::string("live") : std::to_string(step.to_ms)) << "@" << step.at;
    }
    return o.str();
}

// Counts a last line that has no newline as well: "a\nb" and "a\nb\n" both give 2, and empty text
// gives 0. The empty check has to come before back(), which is undefined on an empty string.
size_t lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n + (!text.empty() && text.back() != '\n');
}

std::string line_for(const EncoderKind& e, const Sequence& s, const SequenceOutcome& out) {
    const Delivered& d = out.delivered;
    size_t recording_messages = 0;
    for (const auto& m : out.recording_messages) recording_messages += lines(m);
    // Looks at the last step alone, so a skip has to close its sequence to get the skip target.
    // With a skip, missing frames are expected and should match the skipped figure instead of the
    // lost one.
    const bool skips = !s.steps.empty() && s.steps.back().to_ms == kSkipToLive;
    std::ostringstream o;
    // packets_lost_total falls back to -1 when the status has no such key, which tells an absent
    // figure from a true 0.
    o << "{\"case\": \"delay_change_sequence\", \"encoder\": \"" << e.name << "\", \"sequence\": \"" << s.name
      << "\", \"delays_ms_at_s\": \"" << steps_of(s) << "\", \"seconds\": " << kSourceSeconds
      << ", \"frames_sent\": " << d.sent() << ", \"frames_missing_video\": " << d.missing_video
      << ", \"frames_missing_audio\": " << d.missing_audio
      << ", \"packets_lost_total\": " << out.status.value("packets_lost_total", int64_t{-1})
      << ", \"figures_lost\": " << figure(out.status, "lost")
      << ", \"figures_skipped\": " << figure(out.status, "skipped")
      << ", \"figures_repeated\": " << figure(out.status, "repeated")
      << ", \"frames_sent_twice_at_nginx\": " << d.repeated
      << ", \"max_av_offset_ms\": " << d.max_av_offset_ms << ", \"decode_times_not_forward\": " << d.dts_not_forward
      << ", \"key_frames_behind\": " << d.key_behind << ", \"recordings\": " << out.recordings.size()
      << ", \"recording_message_lines\": " << recording_messages
      << ", \"viewer_message_lines\": " << lines(out.viewer_messages)
      << ", \"target\": \"" << (skips ? "lost 0, skipped = missing" : "missing 0, lost = missing") << "\"}";
    return o.str();
}

}  // namespace

int main(int argc, char** argv) {
    log::set_level(spdlog::level::warn);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <encoder> [sequence ...]\n", argv[0]);
        return 2;
    }
    const EncoderKind* encoder = nullptr;
    for (const auto& e : kEncoders) {
        // Wrapping the name in std::string compares the text; two char pointers would be compared
        // by address.
        if (argv[1] == std::string(e.name)) encoder = &e;
    }
    if (!encoder) {
        std::fprintf(stderr, "no encoder %s\n", argv[1]);
        return 2;
    }
    // Pointers into the static table, valid for the whole run. Sequences are picked in table
    // order, and naming one twice still runs it once.
    std::vector<const Sequence*> chosen;
    for (const auto& s : kSequences) {
        // With just the encoder given, argc is 2 and each sequence is wanted. Otherwise a sequence
        // needs its name among the arguments, and a name not in the table selects nothing.
        bool wanted = argc == 2;
        for (int i = 2; i < argc; ++i) wanted = wanted || argv[i] == std::string(s.name);
        if (wanted) chosen.push_back(&s);
    }
    try {
        TempDir dir;
        // One source is made up front and shared by the runs. Its directory outlives them, because
        // the threads are joined before `dir` goes out of scope.
        const std::string source = make_source(dir, *encoder, kSourceSeconds);
        // Sized before the threads start, so each writes its own element without a lock and the
        // vector never moves under them.
        std::vector<std::string> results(chosen.size());
        std::vector<std::thread> runs;
        for (size_t i = 0; i < chosen.size(); ++i) {
            // `i` is captured by value because the loop goes on changing it while the thread runs;
            // what is captured by reference outlives the join.
            runs.emplace_back([&, i] {
                const std::string failed =
                    "{\"case\": \"delay_change_sequence\", \"sequence\": \"" + std::string(chosen[i]->name) +
                    "\", \"failed\": true}";
                // An exception that left the thread function would end the whole process, so it is
                // caught here and costs just this sequence its result.
                try {
                    // Each run gets its own directory, so recordings of sequences running side by
                    // side do not mix.
                    TempDir rec;
                    const SequenceOutcome out = run_sequence(source, *chosen[i], rec);
                    // The reason goes to stderr and a "failed" line takes the result's place, so
                    // stdout still has one JSON line per chosen sequence.
                    if (!out.failure.empty()) std::fprintf(stderr, "%s: %s\n", chosen[i]->name, out.failure.c_str());
                    results[i] = out.failure.empty() ? line_for(*encoder, *chosen[i], out) : failed;
                } catch (const std::exception& e) {
                    results[i] = failed;
                    std::fprintf(stderr, "%s: %s\n", chosen[i]->name, e.what());
                }
            });
        }
        // Results are read after all threads have ended, and so print in table order whichever run
        // finished first.
        for (auto& t : runs) t.join();
        for (const auto& r : results) std::printf("%s\n", r.c_str());
    } catch (const std::exception& e) {
        // Reached when the shared setup fails, for example while making the source. A sequence
        // that fails inside its thread does not come here, and the exit code stays 0.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
