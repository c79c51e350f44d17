/*
 * Keeps one encoder stream's lifecycle, relay slot, feed and figures. State changes are checked
 * against a fixed table before they take effect. The relay slot has its own mutex, since other
 * threads use it, while state, feed and figures have no lock and rely on the service loop. A
 * buffer's counts are read live while it runs and folded into the stream's own figures once when
 * it stops, and counted_buffer_ keeps the two from overlapping.
 */
#include "routing/encoder_stream.h"

#include <initializer_list>

#include "common/log.h"

namespace tv::routing {
namespace {

using S = StreamState;

// An initializer_list only views its elements, so rows are written in place as in kEdges, where
// the elements live as long as the table.
struct Edge {
    S from;
    std::initializer_list<S> to;
};

// The lifecycle: every state and where it may go.
const Edge kEdges[] = {
    {S::connected, {S::waiting_slot, S::published, S::closing}},
    {S::waiting_slot, {S::published, S::closing}},
    {S::published, {S::opening, S::waiting_slot, S::closing}},
    {S::opening, {S::live, S::renewing, S::published, S::waiting_slot, S::draining, S::closing}},
    {S::live, {S::renewing, S::draining, S::waiting_slot}},
    {S::renewing, {S::live, S::retrying, S::published, S::waiting_slot, S::draining, S::closing}},
    {S::retrying, {S::live, S::published, S::waiting_slot, S::draining, S::closing}},
    {S::draining, {S::closing}},
    {S::closing, {S::gone}},
    {S::gone, {}},
};

}  // namespace

const char* state_name(StreamState state) {
    switch (state) {
        case S::connected: return "connected";
        case S::waiting_slot: return "waiting for the slot";
        case S::published: return "published";
        case S::opening: return "opening";
        case S::live: return "live";
        case S::renewing: return "renewing";
        case S::retrying: return "retrying";
        case S::draining: return "draining";
        case S::closing: return "closing";
        case S::gone: return "gone";
    }
    return "unknown";
}

// A step missing from the table is refused, so a new state needs its own row and a place in the
// rows that lead to it.
bool transition_allowed(StreamState from, StreamState to) {
    for (const Edge& edge : kEdges) {
        if (edge.from != from) continue;
        for (S next : edge.to) {
            if (next == to) return true;
        }
    }
    return false;
}

EncoderStream::EncoderStream(std::string id, std::shared_ptr<MediaBudget> budget)
    : id_(std::move(id)), budget_(std::move(budget)) {}

bool EncoderStream::transition(StreamState to) {
    auto logger = log::get("server");
    if (!transition_allowed(state_, to)) {
        logger->warn("Stream {}: refused lifecycle step {} -> {}", id_, state_name(state_), state_name(to));
        return false;
    }
    const StreamState from = state_;
    state_ = to;
    // A session that broke (or could not open) is a failure; every other step is normal.
    if (to == S::renewing || to == S::retrying) {
        logger->warn("Stream {}: {} -> {}", id_, state_name(from), state_name(to));
    } else {
        logger->info("Stream {}: {} -> {}", id_, state_name(from), state_name(to));
    }
    return true;
}

// False for a draining stream although its gate is still open, so code that also serves the
// delayed tail has to test for draining itself.
bool EncoderStream::publishing() const {
    switch (state_) {
        case S::waiting_slot:
        case S::published:
        case S::opening:
        case S::live:
        case S::renewing:
        case S::retrying:
            return true;
        default:
            return false;
    }
}

// The returned copy keeps the session alive even if another thread empties or replaces the slot
// right after.
std::shared_ptr<rtmp::RelayForwarder> EncoderStream::relay() const {
    std::lock_guard lock(relay_mutex_);
    return relay_;
}

void EncoderStream::set_relay(std::shared_ptr<rtmp::RelayForwarder> relay, uint64_t order) {
    std::lock_guard lock(relay_mutex_);
    relay_ = std::move(relay);
    relay_order_ = order;
}

// Comparing and emptying under one lock means a caller that finished with an old session can't
// remove the newer one set meanwhile. The move leaves the slot null.
std::shared_ptr<rtmp::RelayForwarder> EncoderStream::take_relay(const rtmp::RelayForwarder* only) {
    std::lock_guard lock(relay_mutex_);
    if (!relay_ || (only && relay_.get() != only)) return nullptr;
    return std::move(relay_);
}

uint64_t EncoderStream::relay_order() const {
    std::lock_guard lock(relay_mutex_);
    return relay_order_;
}

// Returns a reference to the member itself, which drop_feed() empties; copy the pointer to keep
// the feed beyond that.
const std::shared_ptr<SessionFeed>& EncoderStream::feed() {
    if (!feed_) feed_ = std::make_shared<SessionFeed>(budget_);
    return feed_;
}

namespace {

// What one buffer's statistics add to the figures (both queues).
void add_buffer(StreamFigures& f, const BufferStats& stats) {
    for (const QueueStats* q : {&stats.video, &stats.audio}) {
        f.received += q->frames_received;
        f.released += q->frames_sent;
        f.dropped += q->frames_dropped;
        f.skipped += q->frames_skipped;
    }
}

}  // namespace

StreamFigures EncoderStream::figures_now() const {
    // Works on a copy, so repeated calls don't add the running buffer's counts to the stored
    // figures.
    StreamFigures f = figures;
    if (buffer && buffer.get() != counted_buffer_) add_buffer(f, buffer->stats());
    if (feed_) f.on_their_way += feed_->waiting();
    return f;
}

void EncoderStream::take_buffer_counts(const MediaSyncBuffer* counted, const BufferStats& stats, bool lost) {
    // Also covers a null `counted` before any buffer was counted, as counted_buffer_ starts null.
    if (counted == counted_buffer_) return;
    counted_buffer_ = counted;
    add_buffer(figures, stats);
    // With 3 video and 5 audio frames held, 8 go to not_forwarded if `lost` is set outside a
    // build-up, otherwise to settled.
    const uint64_t held = stats.video.frames_buffered + stats.audio.frames_buffered;
    // During a build-up what it holds was handed out early as well, so nothing of it is lost.
    (lost && !stats.is_building ? figures.not_forwarded : figures.settled) += held;
}

}  // namespace tv::routing
