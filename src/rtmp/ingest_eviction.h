// Which open ingest connection gives up its place when a new one arrives at the cap, and which
// one gives up its unfinished messages when the shared budget would pass.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

namespace tv::rtmp {

// What a connection that has not published is doing, in the order its place is given up: an
// encoder shakes hands and then talks at once; one that sent nothing, or nothing for a while
// since its handshake, is the likeliest squatter.
enum class Progress {
    kSilent,       // nothing for a second since the accept or since the handshake
    kNew,          // accepted within the last second, nothing received
    kShookHands,   // past its handshake within the last second, nothing since
    kHandshaking,  // part of a handshake received
    kTalking,      // sent messages after its handshake
};

// What the choice reads of one open connection.
struct SlotView {
    Progress progress = Progress::kHandshaking;
    bool published = false;
    bool live = false;  // published, with recent media
    std::chrono::steady_clock::time_point last_activity{};  // last byte received, or the accept
    std::chrono::steady_clock::time_point last_media{};     // last media message, or the publish
    size_t unfinished_bytes = 0;
};

// The place a newcomer takes: a connection that has not published (in the order of Progress,
// and among equals the one idle longest, i.e. the oldest when none sent a byte); else a
// publisher whose media stopped, the one idle longest; none when every place is a live publisher.
std::optional<size_t> choose_eviction(std::span<const SlotView> slots);

// The connection that holds the most unfinished bytes, when it holds more than `asker_holds`
// (the asker itself goes otherwise); none when no other holds more.
std::optional<size_t> choose_budget_eviction(std::span<const SlotView> slots, size_t asker_holds);

}  // namespace tv::rtmp
