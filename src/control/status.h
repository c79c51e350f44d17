// Pieces of the status reply that stand on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_py.h"

namespace tv::control {

// A counter value as an integer: integers as they are (a flag as 1 or 0); reals truncated, texts
// of a decimal integer parsed (with a debug line); anything else 0 (with a debug line).
int64_t _safe_int_conversion(const ordered_json& value, const std::string& label);

// numer / denom as a percentage rounded to one decimal, ties to even on the exact double;
// 0.0 when denom <= 0.
double pct(int64_t numer, int64_t denom);

// What one status request measured.
struct LossInputs {
    int64_t frames_sent = 0;      // released by every buffer
    int64_t frames_dropped = 0;   // dropped by every buffer
    int64_t frames_received = 0;  // accepted by every buffer
    int64_t ingest_packets_received = 0;
    bool any_relay_connected = false;
    int64_t total_relay_packets_sent = 0;  // over connected relays
    // Released but not yet handed to a relay (posted to the loop, held, being written): not lost.
    int64_t frames_on_their_way = 0;
    // Released frames the media path accounted for without a relay packet (metadata, headers
    // taken in at a session's start, frames it lost), so far; and of them, the lost ones.
    int64_t frames_accounted = 0;
    int64_t frames_lost = 0;
};

struct LossFigures {
    double packet_loss_pct = 0.0;
    int64_t total_packets_lost = 0;
};

// The loss figures of one status request. Moves the interval sample (`last_forward_counters`,
// {"buffer", "relay"}) and the accumulated forward gap, which live in the controller.
LossFigures update_loss_state(const LossInputs& in, std::optional<ordered_json>& last_forward_counters,
                              int64_t& forward_gap_total);

}  // namespace tv::control
