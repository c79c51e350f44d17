// Forwarding of released frames onto the session timeline (held while the session cannot take
// them), and recovery of a failing session.
#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async.h"
#include "common/clock.h"
#include "common/error_text.h"
#include "common/log.h"
#include "common/text.h"
#include "routing/audio_forms.h"
#include "routing/stream_controller.h"

namespace tv {
namespace {

// Loggers are never dropped, so one look-up serves the hot path.
const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get("server");
    return l;
}

// Ends a feed's drain when it goes out of scope, unless its feed was handed on (reset).
struct DrainMark {
    explicit DrainMark(std::shared_ptr<routing::SessionFeed> f) : feed(std::move(f)) {}
    DrainMark(const DrainMark&) = delete;
    DrainMark& operator=(const DrainMark&) = delete;
    ~DrainMark() {
        if (feed) feed->draining = false;
    }

    std::shared_ptr<routing::SessionFeed> feed;
};

// Whether the caller runs on the event loop's own thread.
bool on_loop(const boost::asio::any_io_executor& loop) {
    const auto* io = loop.target<boost::asio::io_context::executor_type>();
    return io && io->running_in_this_thread();
}

}  // namespace

using routing::StreamState;

void StreamController::_send_video(const std::string& stream_id, const PacketPtr& frame) {
    if (!_loop_ready.load()) return;
    // Always to the loop, relay or not: what is in force follows every frame.
    const auto kind = frame && frame->metadata ? routing::FrameKind::metadata : routing::FrameKind::video;
    _released_in_flight.fetch_add(1);
    boost::asio::post(*_event_loop, [this, alive = std::weak_ptr<int>(_lifetime), stream_id, frame, kind] {
        if (!alive.lock()) return;
        _released_in_flight.fetch_sub(1);
        _take_released(stream_id, frame, kind);
    });
}

void StreamController::_send_audio(const std::string& stream_id, const PacketPtr& frame) {
    if (!_loop_ready.load()) return;
    _released_in_flight.fetch_add(1);
    boost::asio::post(*_event_loop, [this, alive = std::weak_ptr<int>(_lifetime), stream_id, frame] {
        if (!alive.lock()) return;
        _released_in_flight.fetch_sub(1);
        _take_released(stream_id, frame, routing::FrameKind::audio);
    });
}

void StreamController::_send_released(const std::string& stream_id, std::vector<PacketPtr>&& frames) {
    if (!_loop_ready.load()) return;
    // A cycle the loop runs itself takes its frames at once, saving a handler and the reactor
    // poll it brings; only behind frames still posted would that overtake them.
    if (_released_in_flight.load() == 0 && on_loop(*_event_loop)) {
        _take_released(stream_id, frames);
        return;
    }
    // Counted in frames: the status tells frames on their way from frames lost.
    _released_in_flight.fetch_add(frames.size());
    boost::asio::post(*_event_loop, [this, alive = std::weak_ptr<int>(_lifetime), stream_id, frames = std::move(frames)] {
        if (!alive.lock()) return;
        _released_in_flight.fetch_sub(frames.size());
        _take_released(stream_id, frames);
    });
}

void StreamController::_take_released(const std::string& stream_id, const PacketPtr& frame,
                                      routing::FrameKind kind) {
    if (!frame) return;
    // (One at a time only during a build-up: released again after the switch.)
    _hold_released(stream_id, frame, kind, true);
    _start_drain(stream_id);
}

void StreamController::_take_released(const std::string& stream_id, const std::vector<PacketPtr>& frames) {
    for (const auto& frame : frames) {
        if (!frame) continue;
        const auto kind = frame->media_type == "audio" ? routing::FrameKind::audio
                          : frame->metadata            ? routing::FrameKind::metadata
                                                       : routing::FrameKind::video;
        _hold_released(stream_id, frame, kind, false);
    }
    _start_drain(stream_id);
}

std::shared_ptr<routing::SessionFeed> StreamController::_feed_for(const std::string& stream_id) {
    auto stream = _stream(stream_id);
    return stream ? stream->feed() : nullptr;
}

void StreamController::_hold_released(const std::string& stream_id, const PacketPtr& frame,
                                      routing::FrameKind kind, bool early) {
    auto stream = _stream(stream_id);
    if (!stream) {
        if (!early) ++_ended_figures.settled;  // the stream has ended: its frames count for nothing
        return;
    }
    const auto& feed = stream->feed();
    routing::HeldFrame held{frame, kind};
    held.held_at = monotonic_now();
    held.early = early;
    // A session open, opening, renewing or retrying takes it in order; nothing else will.
    if (!stream->relay() && stream->state() != StreamState::opening) {
        const bool media = feed->pass(held);
        // Handed out early, or its early copy already reached the destination: nothing is lost.
        if (early || frame->delivered) return;
        if (media && stream->publishing() && _has_destination(*stream) &&
            (!_is_twitch_direct() || _twitch_buffer_started_for == stream_id)) {
            ++stream->figures.not_forwarded;
        } else {
            ++stream->figures.settled;
        }
        return;
    }
    const size_t out = feed->hold(std::move(held));
    if (out > 0) {
        stream->figures.not_forwarded += out;
        const uint64_t dropped = feed->hold_dropped();
        // The first drop and then about every hundredth.
        if (dropped == out || dropped / 100 != (dropped - out) / 100) {
            logger()->warn(
                "Held media over its bound (waiting 10 s or 64 MiB): {} oldest frame(s) dropped, {} in all (stream: {})",
                out, dropped, stream_id);
        }
    }
}

void StreamController::_start_drain(const std::string& stream_id) {
    auto stream = _stream(stream_id);
    if (!_event_loop || !stream || !stream->gate_open()) return;
    auto relay = stream->relay();
    if (!relay || !relay->is_connected()) return;
    auto feed = stream->feed_if_any();
    if (!feed || feed->draining || feed->empty()) return;
    feed->draining = true;
    DrainMark mark{feed};
    // What is held goes in order, in gathered sends; while the kernel takes each at once no
    // coroutine is needed. Frames released meanwhile queue up behind.
    while (stream->gate_open() && stream->relay() == relay && !feed->empty()) {
        auto batch = _begin_batch(*stream, *relay, *feed);
        if (!batch) continue;
        if (!batch->send.sent) {
            spawn_logged(*_event_loop, _drain_held(stream_id, relay, feed, std::move(*batch)), logger(),
                         "Media forwarding");
            mark.feed.reset();  // the coroutine's own mark ends the drain
            return;
        }
        if (!_end_batch(*stream, *feed, *batch, *batch->send.sent)) {
            _drain_failed(*stream, relay);
            return;
        }
    }
}

std::optional<StreamController::DrainBatch> StreamController::_begin_batch(routing::EncoderStream& stream,
                                                                          rtmp::RelayForwarder& relay,
                                                                          routing::SessionFeed& feed) {
    // A batch stays well inside the relay's drain time-out and its queue bound.
    constexpr size_t kBatchFrames = 256;
    constexpr size_t kBatchBytes = 1024 * 1024;
    uint64_t skipped = 0;
    const uint64_t absorbed = feed.absorbed();
    const uint64_t thrown = feed.thrown_after_skip();
    DrainBatch batch;
    batch.frames = feed.next_batch(kBatchFrames, kBatchBytes, skipped);
    stream.figures.settled += feed.absorbed() - absorbed;
    stream.figures.skipped += feed.thrown_after_skip() - thrown;
    stream.figures.not_forwarded += skipped;
    stream.skipped_unreported += skipped;
    // One line once the key frame went out, not one for each batch on the way to it.
    const bool gap = feed.gaps() != stream.gaps_reported;
    if ((stream.skipped_unreported > 0 || gap) && !feed.starting()) {
        if (gap) {
            logger()->info("Gap in the video: the session goes on at the next key frame, {} frame(s) before it dropped (stream: {})",
                           stream.skipped_unreported, stream.id());
        } else {
            logger()->info("Session starts at a key frame: {} frame(s) before it dropped (stream: {})",
                           stream.skipped_unreported, stream.id());
        }
        stream.skipped_unreported = 0;
        stream.gaps_reported = feed.gaps();
    }
    if (batch.frames.empty()) return std::nullopt;
    std::vector<rtmp::OutgoingFrame> frames;
    frames.reserve(batch.frames.size());
    for (const auto& frame : batch.frames) frames.push_back(_outgoing(stream, frame));
    batch.send = relay.start_send(std::move(frames));
    return batch;
}

bool StreamController::_end_batch(routing::EncoderStream& stream, routing::SessionFeed& feed, DrainBatch& batch,
                                  size_t sent) {
    auto& frames = batch.frames;
    const auto is_video = [](const routing::HeldFrame& f) { return f.kind == routing::FrameKind::video; };
    if (std::any_of(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(sent), is_video)) _fail_count = 0;
    size_t sent_bytes = 0;
    for (size_t i = 0; i < sent; ++i) {
        // Counted as the relay counts its packets: media sent for the first time, once the
        // socket took it whole.
        if (frames[i].kind != routing::FrameKind::metadata) {
            if (frames[i].opening) continue;
            // Each frame counts once as forwarded, the first time it reaches the destination;
            // every later send of it (a build-up's repeat, a resend) is a repeat.
            if (frames[i].packet->delivered) {
                ++stream.figures.repeated;
                continue;
            }
            frames[i].packet->delivered = true;
            ++stream.figures.forwarded;
            sent_bytes += frames[i].packet->data ? frames[i].packet->data->size() : 0;
            continue;
        }
        if (frames[i].opening) continue;
        if (!frames[i].extra && !frames[i].packet->delivered) ++stream.figures.settled;
        frames[i].packet->delivered = true;
        logger()->info("{} metadata sent to existing connection (stream: {})",
                       _is_twitch_direct() ? "Modified" : "Original", stream.id());
    }
    stream.figures.forwarded_bytes += sent_bytes;
    if (sent_bytes > 0) stream.send_rate.add(monotonic_now(), sent_bytes);
    const bool whole = sent == frames.size();
    if (!whole) {
        if (is_video(frames[sent])) {
            ++_fail_count;
        } else if (frames[sent].kind == routing::FrameKind::audio && _fail_count == 0) {
            logger()->debug("Audio send failed (stream: {})", stream.id());
        }
    }
    // What did not go out is kept, in order, for the renewed session; the break is renewed.
    feed.settle(std::move(frames), sent);
    return whole;
}

void StreamController::_drain_failed(routing::EncoderStream& stream,
                                     const std::shared_ptr<rtmp::RelayForwarder>& relay) {
    if (stream.relay() == relay && !relay->is_reconnecting()) {
        _handle_connection_failure(stream.id());
    } else {
        _close_gate(stream);  // someone else renews or closes the session
    }
}

boost::asio::awaitable<void> StreamController::_drain_held(std::string stream_id,
                                                           std::shared_ptr<rtmp::RelayForwarder> relay,
                                                           std::shared_ptr<routing::SessionFeed> feed,
                                                           DrainBatch first) {
    const DrainMark mark{feed};
    const std::weak_ptr<int> alive = _lifetime;
    // (Held for the whole drain: a stream that ends meanwhile stays valid here, as gone.)
    const std::shared_ptr<routing::EncoderStream> stream = _stream(stream_id);
    if (!stream) co_return;
    // The batch the kernel did not take at once, then the rest in order.
    std::optional<DrainBatch> batch{std::move(first)};
    for (;;) {
        if (batch) {
            const size_t sent = co_await relay->finish_send(std::move(batch->send));
            if (!alive.lock()) co_return;
            if (!_end_batch(*stream, *feed, *batch, sent)) {
                _drain_failed(*stream, relay);
                co_return;
            }
        }
        if (!alive.lock() || !stream->gate_open() || stream->relay() != relay || feed->empty()) co_return;
        batch = _begin_batch(*stream, *relay, *feed);
    }
}

void StreamController::_close_gate(routing::EncoderStream& stream) {
    // A draining stream stays so: its tail waits for the renewal or the drain's limit.
    if (stream.state() == StreamState::live) stream.transition(StreamState::renewing);
}

rtmp::OutgoingFrame StreamController::_outgoing(routing::EncoderStream& stream, const routing::HeldFrame& frame) {
    const std::string& stream_id = stream.id();
    const PacketPtr& packet = frame.packet;
    // A segment's first frame (the session's start, or after a cut): the timeline joins its key
    // frame on to what went out.
    if (frame.segment && stream.timeline.begin_segment(frame.segment->first, frame.segment->second)) {
        logger()->info("Video PTS offset set: {}ms (stream: {})", frame.segment->first, stream_id);
    }
    // Sent before (a resend, or a build-up's repeat of a frame handed out early).
    const bool again = frame.extra || packet->delivered;
    if (frame.kind == routing::FrameKind::metadata) {
        const int64_t ts = stream.timeline.data_timestamp(packet->pts);
        SharedBytes body = packet->data;
        if (_is_twitch_direct()) body = _modify_audio_track_metadata(body);
        return {rtmp::OutgoingFrame::Kind::metadata, std::move(body), ts, again};
    }
    const bool video = frame.kind == routing::FrameKind::video;
    const auto out_kind = video ? rtmp::OutgoingFrame::Kind::video : rtmp::OutgoingFrame::Kind::audio;
    if (routing::is_header_frame(frame)) {
        return {out_kind, packet->data, stream.timeline.header_timestamp(packet->pts, wall_now()), again};
    }
    const char* kind = video ? "Video" : "Audio";
    const int64_t cts = video && packet->data ? routing::video_composition_offset(*packet->data) : 0;
    const auto r = stream.timeline.rebase(video, packet->pts, wall_now(), cts);
    if (r.anchored && packet->pts) logger()->info("{} PTS offset set: {}ms (stream: {})", kind, *packet->pts, stream_id);
    if (r.regressed_from) {
        logger()->debug("{} PTS regression detected (incoming ts={}, last={}); re-anchored to {} (stream: {})", kind,
                        *r.regressed_from, r.last, r.ts, stream_id);
    }
    return {out_kind, packet->data, r.ts, again};
}

boost::asio::awaitable<void> StreamController::_drain_on_leave(const std::string& stream_id) {
    const std::shared_ptr<routing::EncoderStream> stream = _stream(stream_id);
    std::shared_ptr<MediaSyncBuffer> buffer = stream ? stream->buffer : nullptr;
    if (!buffer || !buffer->is_running() || !_running) co_return;
    const std::weak_ptr<int> alive = _lifetime;
    const double until = monotonic_now() + static_cast<double>(buffer->delay_ms()) / 1000.0 + 2.0;
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    // Empty twice in a row: a dispatch cycle that has taken frames from the queue but not yet
    // posted them is over well within one tick.
    int empty_seen = 0;
    while (monotonic_now() < until) {
        if (!alive.lock() || !_running) co_return;
        // A session still opening or being renewed is waited for too: the tail is held for it.
        if (!stream->relay()) co_return;
        const auto stats = buffer->stats();
        const auto& feed = stream->feed_if_any();
        const bool held_empty = !feed || (feed->empty() && !feed->draining);
        const bool empty = stats.video.frames_buffered == 0 && stats.audio.frames_buffered == 0 && held_empty &&
                           _released_in_flight.load() == 0;
        empty_seen = empty ? empty_seen + 1 : 0;
        if (empty_seen >= 2) co_return;
        tick.expires_after(std::chrono::milliseconds(empty ? 10 : 20));
        co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    logger()->warn("Encoder left; its delayed media did not drain in time (stream: {})", stream_id);
}

void StreamController::_handle_connection_failure(const std::string& stream_id, bool opening) {
    auto stream = _stream(stream_id);
    if (!stream) return;
    if (stream->state() == StreamState::live || stream->state() == StreamState::opening) {
        stream->transition(StreamState::renewing);
    }
    // An encoder that has left is renewed for too, while its delayed tail drains.
    if (stream->state() != StreamState::renewing && stream->state() != StreamState::draining) return;
    if (_retry_running) {
        logger()->debug("Reconnection already in progress (stream: {})", stream_id);
        // One renewal at a time: this stream's comes after the running one (or, for the stream
        // the running one serves, once it has ended).
        if (!stream->renewal_turn) stream->renewal_turn = ++_turn_back;
        return;
    }
    if (!_event_loop) return;
    if (opening) {
        logger()->warn("Relay session could not open, retrying (stream: {})...", stream_id);
    } else {
        logger()->warn("Twitch connection lost, attempting to reconnect (stream: {})...", stream_id);
    }
    _fail_count = 0;
    _retry_running = true;
    spawn_logged(*_event_loop, _reconnect_to_twitch(stream_id), logger(), "Reconnection");
}

bool StreamController::_renewal_wanted(const std::string& stream_id, const rtmp::RelayForwarder* relay) const {
    // A stream that has left is renewed for while its tail drains (bounded by the drain's limit).
    auto stream = _stream(stream_id);
    const bool feeding = stream && (stream->publishing() || stream->state() == StreamState::draining);
    return _running && feeding && stream->relay().get() == relay;
}

boost::asio::awaitable<void> StreamController::_reconnect_to_twitch(std::string stream_id) {
    // (Held for the whole renewal: a stream that ends meanwhile stays valid here, as gone.)
    const std::shared_ptr<routing::EncoderStream> stream = _stream(stream_id);
    if (!stream) {
        logger()->error("No forwarder instance available for reconnection (stream: {})", stream_id);
        _retry_running = false;
        _start_pending_recovery();
        co_return;
    }
    auto relay = stream->relay();
    const std::weak_ptr<int> alive = _lifetime;
    bool on_schedule = false;  // the attempts ran out while the encoder still publishes
    if (!relay) {
        logger()->error("No forwarder instance available for reconnection (stream: {})", stream_id);
        _session_ended(*stream);
    } else {
        std::string error;
        bool failed = false;
        try {
            const bool ok = co_await relay->reconnect();
            if (ok && !_renewal_wanted(stream_id, relay.get())) {
                // The stream or the service ended during the renewal: nobody would feed this session.
                logger()->info("Stream ended during reconnection; closing the renewed session (stream: {})", stream_id);
                relay->abandon();
                co_await relay->disconnect();
                stream->take_relay(relay.get());
                _session_ended(*stream);
            } else if (ok) {
                logger()->info("Successfully reconnected (stream: {})", stream_id);
                _begin_session(stream_id, true);
            } else if (!_renewal_wanted(stream_id, relay.get())) {
                logger()->info("Reconnection ended: the stream or the service stopped (stream: {})", stream_id);
                stream->take_relay(relay.get());
                _session_ended(*stream);
            } else {
                logger()->error("Failed to reconnect after all attempts (stream: {})", stream_id);
                _last_relay_error = relay->last_connection_error().value_or("Reconnection failed");
                on_schedule = stream->state() == StreamState::draining ||
                              (stream->state() == StreamState::renewing && stream->transition(StreamState::retrying));
            }
        } catch (const std::exception& e) {
            failed = true;
            error = error_text(e);
        }
        if (failed) {
            logger()->error("Error during reconnection (stream: {}): {}", stream_id, log_safe(error, 500));
            _last_relay_error = utf8_lenient(error);
            stream->take_relay(relay.get());
            _session_ended(*stream);
        }
    }
    if (!alive.lock()) co_return;
    if (!on_schedule) {
        _retry_running = false;
        // A session that broke again while this renewal still ran (its first sends) is renewed now.
        stream->renewal_turn.reset();
        if (relay && !relay->is_connected() && _renewal_wanted(stream_id, relay.get())) {
            _handle_connection_failure(stream_id);
        }
        _start_pending_recovery();
        co_return;
    }
    _retry_running = false;
    _start_pending_recovery();

    // The encoder still publishes: keep trying, without holding up other streams' renewals.
    logger()->info("Retrying the session every {:.0f}s while the encoder publishes (stream: {})",
                   relay->timing().retry_interval, stream_id);
    std::string error;
    try {
        const bool ok = co_await relay->retry_on_schedule();
        if (!alive.lock()) co_return;
        if (ok && _renewal_wanted(stream_id, relay.get())) {
            logger()->info("Successfully reconnected (stream: {})", stream_id);
            _begin_session(stream_id, true);
        } else {
            if (ok) {
                relay->abandon();
                co_await relay->disconnect();
            }
            logger()->info("Retrying ended: the stream or the service stopped (stream: {})", stream_id);
            stream->take_relay(relay.get());
            _session_ended(*stream);
        }
        co_return;
    } catch (const std::exception& e) {
        error = error_text(e);
    }
    logger()->error("Error during reconnection (stream: {}): {}", stream_id, log_safe(error, 500));
    _last_relay_error = utf8_lenient(error);
    stream->take_relay(relay.get());
    _session_ended(*stream);
}

void StreamController::_begin_session(const std::string& stream_id, bool renewal) {
    auto stream = _stream(stream_id);
    if (!stream) return;
    _last_relay_error.reset();
    // The timeline restarts before anything is sent, so it never goes backwards.
    stream->timeline.restart(wall_now());
    const auto& feed = stream->feed();
    const bool whole = feed->replay_whole();
    const size_t replayed = feed->start_session(renewal, monotonic_now());
    if (renewal && replayed > 0) {
        logger()->info("Sending again the {} frame(s) since the last key frame (stream: {})", replayed, stream_id);
    } else if (renewal && !whole) {
        logger()->info("Frames since the last key frame are not all kept; the session starts at the next key frame (stream: {})",
                       stream_id);
    }
    // (A stream whose encoder left stays draining: the session only takes its tail.)
    if (stream->state() != StreamState::draining) stream->transition(StreamState::live);
    _start_drain(stream_id);
}

void StreamController::_start_pending_recovery() {
    while (!_retry_running) {
        const std::vector<std::string> queued = _recovery_pending();
        if (queued.empty()) break;
        auto stream = _stream(queued.front());
        stream->renewal_turn.reset();
        auto relay = stream->relay();
        if (relay && !relay->is_reconnecting() && !relay->is_connected() &&
            (stream->state() == StreamState::renewing || stream->state() == StreamState::draining)) {
            _handle_connection_failure(stream->id());
        }
    }
}

}  // namespace tv
