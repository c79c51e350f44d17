#include "routing/session_feed.h"

#include <algorithm>

#include "routing/audio_forms.h"

namespace tv::routing {

namespace {

bool is_video_header(const Bytes& body) {
    if (body.size() >= 1 && (body[0] & 0x80)) return (body[0] & 0x0F) == 0;
    return is_video_sequence_header(body);
}

bool is_key_frame(const HeldFrame& f) {
    return f.kind == FrameKind::video && f.packet && f.packet->data && is_video_key_frame(*f.packet->data);
}

// Video and metadata travel in one queue: their places (Packet::seq) make one line.
uint64_t line_place(const HeldFrame& f) {
    return f.kind != FrameKind::audio && f.packet && !f.opening ? f.packet->seq : 0;
}

// A frame that a session leaves out is lost unless it went before (extra, or its copy handed out
// early was delivered) or comes again (early).
bool lost_if_left_out(const HeldFrame& f) { return !f.extra && !f.early && !(f.packet && f.packet->delivered); }

// A stored header going ahead of a session's first frames, at the time of the first.
HeldFrame opening_frame(const SharedBytes& body, FrameKind kind, const PacketPtr& key, std::optional<int64_t> pts) {
    auto p = std::make_shared<Packet>();
    p->data = body;
    p->pts = pts;
    p->timestamp = key->timestamp;
    p->metadata = kind == FrameKind::metadata;
    p->media_type = kind == FrameKind::audio ? "audio" : "video";
    HeldFrame f{p, kind};
    f.extra = true;
    f.opening = true;
    return f;
}

}  // namespace

bool is_header_frame(const HeldFrame& f) {
    if (f.kind == FrameKind::metadata) return true;
    if (!f.packet || !f.packet->data) return false;
    const Bytes& body = *f.packet->data;
    if (f.kind == FrameKind::video) return is_video_header(body);
    const AudioKind kind = classify_audio(body);
    return kind == AudioKind::aac_header || kind == AudioKind::enhanced_header;
}

SessionFeed::SessionFeed(std::shared_ptr<MediaBudget> budget, double replay_seconds, HeldMedia held)
    : budget_(std::move(budget)), replay_seconds_(replay_seconds), held_(std::move(held)) {}

SessionFeed::~SessionFeed() {
    forget_recent();
    forget_stash();
}

void SessionFeed::stash_line() {
    uint64_t last = 0;
    for (auto it = recent_.rbegin(); it != recent_.rend() && last == 0; ++it) last = line_place(*it);
    // Only the released line's (a second key frame ahead of it keeps the stash as it is).
    if (!recent_whole_ || recent_.empty() || recent_.back().early || last == 0) return;
    forget_stash();
    stash_ = std::move(recent_);
    stash_headers_ = recent_headers_;
    stash_place_ = last;
    stash_bytes_ = recent_bytes_;  // its share of the budget moves with it
    recent_bytes_ = 0;
    recent_.clear();
    recent_whole_ = false;
}

void SessionFeed::forget_stash() {
    if (budget_) budget_->release(stash_bytes_);
    stash_bytes_ = 0;
    stash_.clear();
    stash_place_ = 0;
}

void SessionFeed::apply(const HeldFrame& f) {
    if (!f.packet || !f.packet->data) return;
    if (f.kind == FrameKind::metadata) {
        in_force_.metadata = f.packet->data;
        return;
    }
    const Bytes& body = *f.packet->data;
    if (f.kind == FrameKind::video) {
        if (is_video_header(body)) in_force_.video = f.packet->data;
        return;
    }
    const AudioKind kind = classify_audio(body);
    if (kind == AudioKind::aac_header) in_force_.audio = f.packet->data;
    if (kind == AudioKind::enhanced_header) in_force_.audio_ex = f.packet->data;
}

void SessionFeed::arrived(const HeldFrame& frame) {
    // (One handed out early is no sign of the released line going on: it comes again.)
    if (frame.early) return;
    if (const uint64_t place = line_place(frame)) arrived_seq_ = place;
}

size_t SessionFeed::hold(HeldFrame frame) {
    arrived(frame);
    std::vector<HeldFrame> out;
    const size_t lost = held_.push(std::move(frame), &out);
    // The send position moves past them: what they set is in force there.
    for (const auto& f : out) apply(f);
    return lost;
}

bool SessionFeed::pass(const HeldFrame& frame) {
    arrived(frame);
    apply(frame);
    return !is_header_frame(frame);
}

size_t SessionFeed::skip_to_live() {
    size_t dropped = 0;
    HeldFrame f;
    while (held_.pop(f)) {
        apply(f);
        if (lost_if_left_out(f)) ++dropped;
    }
    for (const auto& a : lead_audio_) dropped += lost_if_left_out(a) ? 1 : 0;
    for (const auto& a : resumed_audio_) dropped += lost_if_left_out(a) ? 1 : 0;
    lead_audio_.clear();
    resumed_audio_.clear();
    early_lead_.clear();
    early_line_ = false;
    forget_recent();
    forget_stash();
    recent_whole_ = false;
    starting_ = true;
    after_skip_ = true;
    align_audio_.reset();
    line_seq_ = 0;
    return dropped;
}

size_t SessionFeed::waiting() const {
    size_t n = held_.waiting() + sending_;
    for (const auto* v : {&lead_audio_, &resumed_audio_}) {
        n += static_cast<size_t>(std::count_if(v->begin(), v->end(), [](const HeldFrame& f) { return !f.extra && !f.early; }));
    }
    return n;
}

bool SessionFeed::recent_followed() const {
    uint64_t last = 0;
    for (auto it = recent_.rbegin(); it != recent_.rend() && last == 0; ++it) last = line_place(*it);
    if (last == 0) return true;  // frames without places: nothing to tell
    for (size_t i = 0; i < held_.size(); ++i) {
        if (held_.at(i).early != early_line_) continue;  // the other line's
        if (const uint64_t place = line_place(held_.at(i))) return place == last + 1;
    }
    // Nothing waits: only when nothing came after them (passed or pushed out) can the next follow.
    return arrived_seq_ == last;
}

void SessionFeed::forget_recent() {
    if (budget_) budget_->release(recent_bytes_);
    recent_bytes_ = 0;
    recent_.clear();
}

size_t SessionFeed::start_session(bool replay, double now) {
    starting_ = true;
    align_audio_.reset();
    // Audio still waiting for the last session's key frame (or for its released line's return)
    // waits for this one's.
    for (auto it = resumed_audio_.rbegin(); it != resumed_audio_.rend(); ++it) held_.push_front(std::move(*it));
    for (auto it = lead_audio_.rbegin(); it != lead_audio_.rend(); ++it) held_.push_front(std::move(*it));
    lead_audio_.clear();
    resumed_audio_.clear();
    early_lead_.clear();
    line_seq_ = 0;
    after_skip_ = false;
    // Ahead on a build-up's early line, the released line's kept frames still wait for its return.
    if (!early_line_) forget_stash();
    size_t replayed = 0;
    if (replay && recent_whole_ && !recent_.empty() && recent_followed()) {
        in_force_ = recent_headers_;
        for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
            HeldFrame f = std::move(*it);
            f.extra = true;
            f.held_at = now;
            held_.push_front(std::move(f));
        }
        replayed = recent_.size();
    }
    forget_recent();
    recent_whole_ = false;
    return replayed;
}

std::vector<HeldFrame> SessionFeed::next_batch(size_t max_frames, size_t max_bytes, uint64_t& skipped) {
    std::vector<HeldFrame> batch;
    batch_start_ = in_force_;
    size_t bytes = 0;
    // Left out on the way to the key frame after a skip to live: thrown away by the skip.
    const auto left_out = [this, &skipped](const HeldFrame& frame) {
        if (!lost_if_left_out(frame)) return;
        ++(after_skip_ ? thrown_ : skipped);
    };
    HeldFrame f;
    while (batch.size() < max_frames && bytes < max_bytes && held_.pop(f)) {
        if (!f.packet) continue;
        const uint64_t place = line_place(f);
        if (f.early && !early_line_) {
            if (!is_key_frame(f)) {
                // Handed out ahead while the released line still goes: it comes again once
                // released. Audio just before a key frame may open the cut ahead with it.
                if (f.kind == FrameKind::audio && !is_header_frame(f)) {
                    early_lead_.push_back(std::move(f));
                    if (early_lead_.size() > 16) early_lead_.pop_front();
                }
                continue;
            }
            // The cut ahead: onto a key frame of the frames handed out early; those before it in
            // the delay (and it) are still to come.
            early_line_ = true;
            starting_ = true;
            align_audio_.reset();
            for (auto& a : early_lead_) lead_audio_.push_back(std::move(a));
            early_lead_.clear();
        } else if (early_line_ && !f.early && !f.extra) {
            if (f.kind == FrameKind::audio) {
                // The released line comes back: its audio waits for its video to decide the cut.
                resumed_audio_.push_back(std::move(f));
                continue;
            }
            if (place != 0) {
                // The cut back: the released line goes on from the frames since its key frame
                // (sent again), so it lands on that key frame and loses nothing.
                early_line_ = false;
                const bool follows = !stash_.empty() && place == stash_place_ + 1;
                held_.push_front(std::move(f));
                for (auto it = resumed_audio_.rbegin(); it != resumed_audio_.rend(); ++it) held_.push_front(std::move(*it));
                resumed_audio_.clear();
                if (follows) {
                    for (auto it = stash_.rbegin(); it != stash_.rend(); ++it) {
                        HeldFrame again = std::move(*it);
                        again.extra = true;
                        held_.push_front(std::move(again));
                    }
                    in_force_ = stash_headers_;
                }
                forget_stash();
                early_lead_.clear();
                starting_ = true;
                align_audio_.reset();
                line_seq_ = 0;
                if (!follows) ++gaps_;  // nothing kept to land on: on at the next key frame
                continue;
            }
        }
        if (!starting_ && place != 0 && line_seq_ != 0 && place != line_seq_ + 1) {
            // A gap (pushed out, skipped): no frame after it decodes before the next key frame.
            after_skip_ = false;
            starting_ = true;
            align_audio_.reset();
            ++gaps_;
        }
        if (!starting_ && place != 0) line_seq_ = place;
        std::optional<size_t> segment_at;
        if (starting_) {
            if (is_header_frame(f)) {
                apply(f);
                if (lost_if_left_out(f)) ++absorbed_;
                continue;
            }
            if (!is_key_frame(f)) {
                if (f.kind == FrameKind::audio) {
                    lead_audio_.push_back(std::move(f));
                    if (lead_audio_.size() <= 16) continue;
                    f = std::move(lead_audio_.front());
                    lead_audio_.erase(lead_audio_.begin());
                }
                left_out(f);
                continue;
            }
            line_seq_ = place;
            // An audio header an encoder sends just after its first key frame still opens the
            // session: it is taken in now, and not sent again when it comes.
            for (size_t i = 0; i < held_.size() && i < 64; ++i) {
                const HeldFrame& next = held_.at(i);
                if (next.kind != FrameKind::audio) continue;
                if (is_header_frame(next)) apply(next);
                break;
            }
            // Audio met before the key frame goes with it when it overlaps the key frame's time.
            std::vector<HeldFrame> lead;
            for (auto& a : lead_audio_) {
                const bool near = !a.packet->pts || !f.packet->pts || *a.packet->pts >= *f.packet->pts - kAudioLeadMs;
                if (near) {
                    lead.push_back(std::move(a));
                } else {
                    left_out(a);
                }
            }
            lead_audio_.clear();
            // The key frame's time opens the segment on the session's timeline (SessionTimeline).
            const std::optional<int64_t> first_pts = f.packet->pts;
            segment_at = batch.size();
            // The session's first frames: what is in force for them goes ahead, at their time.
            const std::pair<SharedBytes, FrameKind> opening[] = {{in_force_.metadata, FrameKind::metadata},
                                                                 {in_force_.video, FrameKind::video},
                                                                 {in_force_.audio, FrameKind::audio},
                                                                 {in_force_.audio_ex, FrameKind::audio}};
            for (const auto& [body, kind] : opening) {
                if (body) batch.push_back(opening_frame(body, kind, f.packet, first_pts));
            }
            for (auto& a : lead) {
                bytes += a.packet->size();
                batch.push_back(std::move(a));
            }
            starting_ = false;
            if (f.packet->pts) align_audio_ = *f.packet->pts - kAudioLeadMs;
            if (!align_audio_) after_skip_ = false;
        } else if (f.kind == FrameKind::audio && align_audio_ && !is_header_frame(f)) {
            if (f.packet->pts && *f.packet->pts < *align_audio_) {
                left_out(f);
                continue;
            }
            align_audio_.reset();
            after_skip_ = false;
        }
        if (f.kind != FrameKind::metadata && is_header_frame(f) && f.packet->data &&
            (f.packet->data == in_force_.video || f.packet->data == in_force_.audio ||
             f.packet->data == in_force_.audio_ex)) {
            if (lost_if_left_out(f)) ++absorbed_;  // already went out ahead of the key frame
            continue;
        }
        if (is_key_frame(f)) f.headers = std::make_shared<const HeadersInForce>(in_force_);
        apply(f);
        bytes += f.packet->size();
        const std::optional<int64_t> key_pts = f.packet->pts;
        const int64_t key_cts = f.packet->data ? video_composition_offset(*f.packet->data) : 0;
        batch.push_back(std::move(f));
        if (segment_at && key_pts) batch[*segment_at].segment = std::make_pair(*key_pts, key_cts);
    }
    sending_ = static_cast<size_t>(std::count_if(batch.begin(), batch.end(), [](const HeldFrame& b) { return !b.extra; }));
    return batch;
}

void SessionFeed::settle(std::vector<HeldFrame>&& batch, size_t sent) {
    sending_ = 0;
    sent = std::min(sent, batch.size());
    for (size_t i = 0; i < sent; ++i) remember(batch[i]);
    if (sent == batch.size()) return;
    // What is in force follows the send position: up to the last frame that went out.
    in_force_ = batch_start_;
    for (size_t i = 0; i < sent; ++i) apply(batch[i]);
    for (size_t i = batch.size(); i-- > sent;) {
        if (batch[i].opening) continue;  // made again for the next session's first key frame
        batch[i].segment.reset();        // the next session's start marks its own
        held_.push_front(std::move(batch[i]));
    }
}

void SessionFeed::remember(const HeldFrame& f) {
    if (f.opening) return;
    // The first frame handed out ahead of the released line (a build-up's cut ahead, its lead
    // audio or key frame): the released line's frames since its key frame are kept for its return.
    if (f.early) stash_line();
    if (is_key_frame(f)) {
        forget_recent();
        recent_whole_ = true;
        recent_headers_ = f.headers ? *f.headers : in_force_;
    }
    if (!recent_whole_) return;
    HeldFrame kept = f;
    kept.extra = false;
    kept.headers.reset();
    recent_bytes_ += kept.packet ? kept.packet->size() : 0;
    if (budget_) budget_->add(kept.packet ? kept.packet->size() : 0);
    recent_.push_back(std::move(kept));
    const auto& first = recent_.front().packet;
    const auto& last = recent_.back().packet;
    const bool too_long = first && last && first->pts && last->pts &&
                          static_cast<double>(*last->pts - *first->pts) > replay_seconds_ * 1000.0;
    if (too_long || (budget_ && budget_->over())) {
        // Not all there any more: a renewal then starts at the next key frame.
        forget_recent();
        recent_whole_ = false;
    }
}

}  // namespace tv::routing
