/*
 * Sums the per-stream counters of a run, derives the loss percentage from whichever counters it is
 * called on, and turns the scope and relay state enums into fixed words.
 */
#include "routing/status_snapshot.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tv::routing {

double StreamFigures::loss_pct() const {
    // Nothing received would make the division 0/0, which is NaN.
    if (received == 0) return 0.0;
    // The cap keeps the result within 100.0: 12 lost of 10 received gives 100.0, not 120.0.
    const uint64_t lost_frames = std::min(lost(), received);
    // One decimal, the exact binary value rounded half to even (as the page has always shown it).
    char buf[32];
    // For example, 1 lost of 16 is exactly 6.25 and becomes 6.2.
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(lost_frames) / static_cast<double>(received) * 100.0);
    return std::strtod(buf, nullptr);
}

// A counter added to the struct needs its line here, or run totals leave it out.
StreamFigures& StreamFigures::operator+=(const StreamFigures& o) {
    received += o.received;
    released += o.released;
    dropped += o.dropped;
    not_forwarded += o.not_forwarded;
    forwarded += o.forwarded;
    forwarded_bytes += o.forwarded_bytes;
    repeated += o.repeated;
    skipped += o.skipped;
    on_their_way += o.on_their_way;
    settled += o.settled;
    return *this;
}

const char* scope_name(FiguresScope scope) {
    switch (scope) {
        case FiguresScope::live: return "live";
        case FiguresScope::ended: return "ended";
        case FiguresScope::none: break;
    }
    // Also catches a value outside the enum.
    return "none";
}

const char* relay_state_name(RelayState state) {
    switch (state) {
        case RelayState::no_destination: return "no_destination";
        case RelayState::connecting: return "connecting";
        case RelayState::forwarding: return "forwarding";
        case RelayState::slow: return "slow";
        case RelayState::failing: return "failing";
        case RelayState::idle: break;
    }
    return "idle";
}

}  // namespace tv::routing
