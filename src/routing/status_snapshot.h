// What the media path shows of itself: one reading, taken on the loop in one turn, that the
// control service lays out in its status reply. Each figure says who counts it and when it
// starts again from 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rtmp/connection_stats.h"
#include "rtmp/ingest_server.h"

namespace tv::routing {

// Counters of the streams in one run. A run begins when a stream publishes while no other
// published stream is in the table; every stream that publishes during it adds to it, and a
// stream that ends is folded in. The figures stay as the run left them until the next run
// begins, when they start again from 0. Each stream counts its own (its delay and its sessions).
struct StreamFigures {
    uint64_t received = 0;         // media frames the delay took in
    uint64_t released = 0;         // frames the delay gave out
    uint64_t dropped = 0;          // frames the delay dropped, never given out
    uint64_t not_forwarded = 0;    // frames that reached no destination: pushed out of the hold,
                                   // skipped up to a key frame, or still held when the stream was
                                   // stopped or its tail's drain gave up
    uint64_t forwarded = 0;        // media frames a session's socket took, each once (the first
                                   // time it reached the destination)
    uint64_t forwarded_bytes = 0;  // their bytes, counted when the socket took them
    uint64_t repeated = 0;         // media frames sent a second time or more: a build-up's repeat
                                   // (handed out early, then released), the cut back's and a
                                   // renewal's resend from the last key frame; not in forwarded
    uint64_t skipped = 0;          // frames a skip to live threw away: still in the delay, or
                                   // released and waiting for the destination; neither lost nor
                                   // settled
    uint64_t on_their_way = 0;     // released, not yet taken by a socket nor settled
    uint64_t settled = 0;          // released frames that are no packet of their own (headers a
                                   // session's start took in, metadata) or that had no destination

    // What the delay received is released, dropped, thrown away by a skip to live before its
    // release, or still held.
    // Lost: dropped + not forwarded (never more than what was received): exactly the frames that
    // never reached a destination that was set.
    uint64_t lost() const { return dropped + not_forwarded; }
    // Lost over received, 0.0 to 100.0 with one decimal.
    double loss_pct() const;
    StreamFigures& operator+=(const StreamFigures& other);
};

enum class FiguresScope {
    none,   // no stream has published since the service started
    live,   // a run is under way
    ended,  // the last run ended; its figures stand until the next publish
};
const char* scope_name(FiguresScope scope);

// The state of the streams' sessions, worst first: failing, slow, connecting, forwarding,
// no_destination, idle.
enum class RelayState {
    idle,            // no published stream
    no_destination,  // streams publish but no destination (or key) is set
    connecting,      // a session is being opened and none has failed yet
    forwarding,      // every session is open and keeps up
    slow,            // a session is open but its destination falls behind (queued media)
    failing,         // a stream has no open session and its last attempt failed
};
const char* relay_state_name(RelayState state);

// The worst session's view.
struct RelayView {
    RelayState state = RelayState::idle;
    std::optional<std::string> error;              // why it failed (no URL or key in it)
    std::optional<double> next_attempt_in_s;       // while failing: when the next attempt starts
    int attempts = 0;                              // attempts made since it last was open
    int64_t queued_ms = 0;                         // media waiting for the destination, in ms
    std::optional<std::string> session_server;     // where the session goes (no key), if any
    // While connecting with no session on its way: why none opens yet (the encoder's video is
    // what opens it).
    std::optional<std::string> reason;
};

// A queued backlog this long (ms of media) means the destination does not keep up.
inline constexpr int64_t SLOW_DESTINATION_MS = 2000;

struct StatusSnapshot {
    // Service.
    bool running = false;                       // the ingest listens
    std::optional<std::string> ingest_error;    // why it could not listen at the last start
    std::string encoder_url;                    // where encoders publish (the port in use)
    rtmp::ConnectionStats ingest;               // all encoder connections since the service started
    rtmp::TurnedAway turned_away;               // since the service started

    // Streams (now).
    bool connected = false;                     // an encoder publishes
    std::string mode;                           // "disconnected", "live", "delayed", "building"
    int64_t target_delay_ms = 0;
    int64_t applied_delay_ms = 0;               // the longest delay a running buffer applies
    int64_t buffer_span_ms = 0;                 // the longest span a buffer holds
    bool building = false;
    bool memory_limited = false;
    size_t active_streams = 0;                  // streams whose delay runs
    size_t streams_waiting_for_slot = 0;

    // The run's figures (see StreamFigures).
    FiguresScope scope = FiguresScope::none;
    std::optional<double> since;                // wall-clock seconds the run began
    std::optional<double> ended_at;             // wall-clock seconds the run ended
    StreamFigures figures;

    // Sessions (now).
    bool any_relay_connected = false;
    bool is_forwarding = false;                 // every published stream's session is open
    bool is_reconnecting = false;
    int reconnect_attempts = 0;
    RelayView relay;
};

}  // namespace tv::routing
