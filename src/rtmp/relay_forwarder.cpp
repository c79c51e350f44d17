/*
 * Carries a stream's audio, video and metadata to one RTMP destination and brings the link back
 * when it breaks. connect opens a RelayConnection and runs the set-up on it; until that succeeds,
 * sends are refused. A batch goes through start_send, which frames it and hands over what the
 * kernel takes at once, then finish_send if a rest is still queued, and conclude_send turns the
 * outcome into counts and state. reconnect and retry_on_schedule both loop over attempt, which
 * pauses, picks up a changed destination and calls connect. The methods share the Session, the
 * connected_ flag and stop_generation_, a counter that disconnect and abandon raise to end a loop
 * under way.
 */
#include "rtmp/relay_forwarder.h"

// GCC 12 misreads Asio's recycled coroutine frames in large coroutines as mismatched new/delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <chrono>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/clock.h"
#include "common/error_text.h"
#include "common/log.h"
#include "common/text.h"
#include "rtmp/chunk_writer.h"
#include "rtmp/relay_commands.h"
#include "rtmp/relay_connection.h"
#include "rtmp/relay_setup.h"

namespace tv::rtmp {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Loggers are never dropped, so one look-up serves the hot path.
const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get("rtmp_server");
    return l;
}

// The text of a failure as it goes into a log line or the stored error.
std::string failure_text(const std::exception& e) { return log_safe(tv::error_text(e), 300); }

const char* kind_name(OutgoingFrame::Kind kind) {
    switch (kind) {
        case OutgoingFrame::Kind::video: return "video";
        case OutgoingFrame::Kind::audio: return "audio";
        case OutgoingFrame::Kind::metadata: return "metadata";
    }
    // Reached only by a value outside the three kinds. The switch has no default, so a compiler
    // can still warn when a new kind is not handled.
    return "media";
}

// RTMP timestamps are 32 bits and wrap, as peers expect after 49.7 days: the low 32 bits of a
// time that went on past them (negative times go out as 0).
uint32_t wire_timestamp(int64_t t) { return static_cast<uint32_t>(static_cast<uint64_t>(std::max<int64_t>(0, t))); }

// as_tuple delivers the timer's error as a value instead of an exception, so a cancelled wait just
// ends the pause early.
awaitable<void> pause(double seconds) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds)));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// State that outlasts single connections: it is made once in the constructor, and each connect
// puts a new conn into it.
struct RelayForwarder::Session {
    std::shared_ptr<RelayConnection> conn;
    // 128 is the chunk size RTMP starts with; connect moves to kRelayChunkSize once the set-up has
    // run.
    uint32_t chunk_size = 128;
    // One base for both media: separate ones would shift audio against video.
    std::optional<int64_t> base;
    ConnectionStats stats;
    // Points at a local of backoff_wait, so it is non-null only while that wait is suspended.
    // Cancelling through it wakes the loop early.
    asio::steady_timer* backoff = nullptr;  // the reconnection pause under way

    // The loop the relay runs on; abandon() reaches it from any thread.
    mutable std::mutex executor_mutex;
    // Empty until connect or reconnection first runs.
    std::optional<asio::any_io_executor> executor;
    void set_executor(asio::any_io_executor ex) {
        std::lock_guard lock(executor_mutex);
        executor = std::move(ex);
    }
    // Returns a copy, so the caller can post to the executor without holding the lock.
    std::optional<asio::any_io_executor> get_executor() const {
        std::lock_guard lock(executor_mutex);
        return executor;
    }

    mutable std::mutex error_mutex;
    std::optional<std::string> last_error;

    void set_error(std::optional<std::string> e) {
        std::lock_guard lock(error_mutex);
        last_error = std::move(e);
    }

    // One message cut at our chunk size.
    awaitable<void> write_message(const MessageHeader& h, Bytes body, double drain_timeout) {
        // A reference of our own keeps the connection alive through the suspended write, even if
        // another connect replaces conn meanwhile.
        auto c = conn;
        // Framed in a statement of its own because the size must be read before the body is moved
        // away below.
        FramedMessage framed = frame_message(h, body.size(), chunk_size);
        co_await c->write(std::move(framed), share(std::move(body)), drain_timeout);
    }
};

RelayForwarder::RelayForwarder(std::string server_url, std::string broadcast_key, uint32_t stream_id,
                               RelayTiming timing)
    : server_url_(std::move(server_url)),
      broadcast_key_(std::move(broadcast_key)),
      stream_id_(stream_id),
      timing_(std::move(timing)) {
    // An exception from parsing leaves the constructor, so no forwarder exists with a half-read
    // URL. Later changes of URL go through follow_destination, which catches it instead.
    RelayEndpoint ep = parse_relay_url(server_url_);
    host_ = std::move(ep.host);
    port_ = ep.port;
    app_name_ = std::move(ep.app_name);
    session_ = std::make_unique<Session>();
}

// Closes at once without telling the peer; the goodbye commands are sent only by disconnect, which
// has to be awaited first.
RelayForwarder::~RelayForwarder() {
    if (session_ && session_->conn) session_->conn->close();
}

std::optional<std::string> RelayForwarder::last_connection_error() const {
    std::lock_guard lock(session_->error_mutex);
    return session_->last_error;
}

// A reference to the live counters. connect renews start_time but not the counts, so these run on
// across reconnections.
const ConnectionStats& RelayForwarder::stats() const { return session_->stats; }

// Returns true with a live session, or false with the reason stored for last_connection_error.
awaitable<bool> RelayForwarder::connect() {
    // Holds the forwarder alive across the suspensions below. It is null when no shared_ptr owns
    // the object, and then the caller must keep it alive.
    auto keep = weak_from_this().lock();
    Session& s = *session_;
    const auto& log = logger();
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // Must come before the test of abandoned_. abandon sets the flag first and reads the executor
    // second, so either it finds this executor and posts to it, or the test below sees the flag.
    s.set_executor(ex);
    if (abandoned_) {
        s.set_error("Relay closed");
        co_return false;
    }
    log->info("Connecting to {}:{}", loggable_host(host_), port_);
    if (s.conn) s.conn->close();
    auto conn = std::make_shared<RelayConnection>(ex, timing_.max_queued_bytes);
    s.conn = conn;
    s.chunk_size = 128;

    // Collects both ways to fail: the text that run_setup returns and the exceptions thrown on the
    // way. Empty means success.
    std::optional<std::string> failure;
    try {
        co_await conn->open(host_, port_, timing_.tcp_connect_timeout);
        const SetupRequest request{app_name_, host_, server_url_, broadcast_key_, stream_id_};
        // Filled by position, so the order must match the declaration. The two publish time-outs
        // become one limit: 5 and 10 would allow 15 seconds.
        const SetupTiming setup_timing{timing_.handshake_read_timeout, timing_.connect_reply_timeout,
                                       timing_.create_stream_reply_timeout,
                                       timing_.publish_reply_timeout_first + timing_.publish_reply_timeout_second,
                                       timing_.publish_settle_time, timing_.drain_timeout};
        failure = co_await run_setup(*conn, request, setup_timing);
        s.chunk_size = kRelayChunkSize;
    } catch (const std::exception& e) {
        const std::string text = failure_text(e);
        log->error("Failed to connect: {}", text);
        failure = text;
    }

    if (failure) {
        conn->close();  // a failed attempt leaves no half-open session behind
        s.set_error(failure);
        co_return false;
    }
    // abandon may have come while the open or the set-up was suspended; a set-up that finished
    // anyway must not become a live session.
    if (abandoned_) {
        conn->close();
        s.set_error("Relay closed");
        co_return false;
    }
    // Only now, because the set-up reads the peer's replies itself and a second reader would take
    // bytes from it.
    conn->start_discarding();
    connected_ = true;
    s.stats.start_time = wall_now();
    s.stats.is_connected = true;
    // Gives the next reconnect its full list of delays again.
    reconnect_attempts_ = 0;
    s.set_error(std::nullopt);
    // The first audio or video frame of the new session sets a new base and so goes out at 0.
    s.base.reset();
    log->info("Connected to Twitch: {}", redact_url(server_url_));
    co_return true;
}

// True means that the kernel took the whole frame, not that the peer has received it.
awaitable<bool> RelayForwarder::send_video(SharedBytes body, int64_t timestamp) {
    std::vector<OutgoingFrame> one;
    one.push_back({OutgoingFrame::Kind::video, std::move(body), timestamp});
    const size_t sent = co_await send_frames(std::move(one));
    co_return sent == 1;
}

awaitable<bool> RelayForwarder::send_audio(SharedBytes body, int64_t timestamp) {
    std::vector<OutgoingFrame> one;
    one.push_back({OutgoingFrame::Kind::audio, std::move(body), timestamp});
    const size_t sent = co_await send_frames(std::move(one));
    co_return sent == 1;
}

// A batch the kernel takes at once finishes without a second coroutine. The result counts frames
// from the front of the batch.
awaitable<size_t> RelayForwarder::send_frames(std::vector<OutgoingFrame> frames) {
    SendStart start = start_send(std::move(frames));
    if (start.sent) co_return *start.sent;
    co_return co_await finish_send(std::move(start));
}

// Does all it can without suspending. If the returned sent is set, the batch is over and counted;
// if not, the caller must pass the value to finish_send, or its outcome is never recorded.
RelayForwarder::SendStart RelayForwarder::start_send(std::vector<OutgoingFrame> frames) {
    SendStart start;
    if (!connected_ || frames.empty()) {
        start.sent = 0;
        return start;
    }
    Session& s = *session_;
    const auto& log = logger();
    start.conn = s.conn;
    if (!start.conn || start.conn->is_closing()) {
        // Without a connection this is an empty code, which does not match flooded, so the general
        // text is used.
        const auto why = start.conn ? start.conn->failure() : boost::system::error_code{};
        if (why == make_error_code(RelayIoError::flooded)) {
            log->warn("Connection error sending {}: {}", kind_name(frames.front().kind), why.message());
            s.set_error("Connection error: " + why.message());
        } else {
            log->warn("Twitch connection closed unexpectedly during {} send", kind_name(frames.front().kind));
            s.set_error("Connection closed unexpectedly");
        }
        connected_ = false;
        start.sent = 0;
        return start;
    }
    // Each frame's chunks; a frame that cannot be framed ends the batch, the ones before it still go.
    std::vector<OutgoingMessage> messages;
    messages.reserve(frames.size());
    for (auto& f : frames) {
        try {
            // A missing body counts as an empty one and is framed with length 0.
            const size_t size = f.body ? f.body->size() : 0;
            MessageHeader h;
            h.msg_stream_id = stream_id_;
            if (f.kind == OutgoingFrame::Kind::metadata) {
                log->info("Sending metadata to Twitch ({} bytes)", size);
                h.chunk_stream_id = kCsStream;
                h.msg_type = MSG_DATA_AMF0;
                // Metadata neither uses nor sets the base; its time is only kept from going below
                // 0.
                f.timestamp = std::max<int64_t>(0, f.timestamp);
            } else {
                const bool video = f.kind == OutgoingFrame::Kind::video;
                if (!s.base) {
                    s.base = f.timestamp;
                    log->info("{} timestamp base set to {}", video ? "Video" : "Audio", f.timestamp);
                }
                // A frame older than the base (a header re-sent at 0 after a later first frame)
                // goes out at 0 rather than as a 24-bit wrap-around hours ahead.
                f.timestamp = std::max<int64_t>(0, f.timestamp - *s.base);
                h.chunk_stream_id = video ? kCsStream : kCsAudio;
                h.msg_type = video ? MSG_VIDEO : MSG_AUDIO;
            }
            // The length field of an RTMP message header has 24 bits, so 16777215 bytes is the
            // most it can state. The exception is caught just below and ends the batch.
            if (size > 0xFFFFFF)
                throw std::length_error("message of " + std::to_string(size) + " bytes exceeds the 24-bit length");
            // A time of 4294967301, which is 2^32 + 5, goes out as 5.
            h.timestamp = wire_timestamp(f.timestamp);
            // The body is not moved out of the frame, because conclude_send still reads its size
            // for the byte count.
            messages.push_back({frame_message(h, size, s.chunk_size), f.body});
        } catch (const std::exception& e) {
            start.unframed = failure_text(e);
            break;
        }
    }
    // Messages match the leading frames one for one, so this is also the index of the frame that
    // stopped the batch. If the third of four frames is too long, framed is 2 and the fourth is
    // not tried.
    start.framed = messages.size();
    start.frames = std::move(frames);
    if (start.framed > 0) {
        start.write = start.conn->start_write(std::move(messages));
    } else {
        // Nothing to write; an empty outcome still takes the batch through conclude_send, which
        // reports the framing error.
        start.write.outcome = WriteOutcome{};
    }
    if (start.write.outcome) start.sent = conclude_send(start, *start.write.outcome);
    return start;
}

awaitable<size_t> RelayForwarder::finish_send(SendStart start) {
    if (start.sent) co_return *start.sent;
    auto keep = weak_from_this().lock();
    // Waits on the connection the batch was started on, not on the session's current one, which a
    // reconnection may have replaced since.
    const WriteOutcome out = co_await start.conn->finish_write(std::move(start.write), timing_.drain_timeout);
    co_return conclude_send(start, out);
}

// Runs once per batch. With three frames, whole at 2 and an error, it counts frames 0 and 1, names
// frame 2 in the log and returns 2.
size_t RelayForwarder::conclude_send(SendStart& start, const WriteOutcome& out) {
    Session& s = *session_;
    const auto& log = logger();
    const auto& frames = start.frames;
    for (size_t i = 0; i < out.whole; ++i) {
        const OutgoingFrame& f = frames[i];
        if (f.kind == OutgoingFrame::Kind::metadata) {
            log->info("Metadata sent successfully");
            continue;
        }
        // Extra frames stay out of the statistics but are part of the returned number.
        if (f.extra) continue;
        s.stats.packets_sent += 1;
        s.stats.bytes_sent += f.body ? f.body->size() : 0;
        if (f.kind == OutgoingFrame::Kind::video) {
            s.stats.video_frames += 1;
            if (s.stats.video_frames % VIDEO_LOG_INTERVAL == 0)
                log->info("[Forwarder] Sent {} video frames, {} audio frames to Twitch (ts={})", s.stats.video_frames,
                          s.stats.audio_frames, f.timestamp);
        } else {
            s.stats.audio_frames += 1;
            if (s.stats.audio_frames % AUDIO_LOG_INTERVAL == 0)
                log->info("[Forwarder] Sent {} audio frames to Twitch (ts={})", s.stats.audio_frames, f.timestamp);
        }
    }
    // An error means at least one message did not go out whole, so frames[out.whole] exists. A
    // write error takes precedence over a framing error, which concerns a later frame.
    if (out.error) {
        const std::string text = out.error.message();
        // exchange lets only the first to notice the break log it; the error text is stored either
        // way.
        if (connected_.exchange(false))
            log->warn("Connection error sending {}: {}", kind_name(frames[out.whole].kind), text);
        s.set_error("Connection error: " + text);
    } else if (start.unframed) {
        // A framing error also ends sending: start_send returns 0 until a connect succeeds.
        if (connected_.exchange(false))
            log->error("Unexpected error sending {}: {}", kind_name(frames[start.framed].kind), *start.unframed);
        s.set_error("Unexpected error: " + *start.unframed);
    }
    return out.whole;
}

// Writes on its own, outside the batch path: nothing is counted, and the timestamp is not shifted
// by the base. A failure is logged and returned but leaves connected_ alone; the next start_send
// notices a closed connection.
awaitable<bool> RelayForwarder::send_metadata(SharedBytes body, int64_t timestamp) {
    const auto& log = logger();
    if (!connected_) {
        log->warn("Cannot send metadata: not connected to Twitch");
        co_return false;
    }
    auto keep = weak_from_this().lock();
    Session& s = *session_;
    const size_t size = body ? body->size() : 0;
    log->info("Sending metadata to Twitch ({} bytes)", size);
    try {
        auto conn = s.conn;
        if (!conn) throw boost::system::system_error(make_error_code(RelayIoError::closed));
        if (size > 0xFFFFFF)
            throw std::length_error("message of " + std::to_string(size) + " bytes exceeds the 24-bit length");
        MessageHeader h;
        h.chunk_stream_id = kCsStream;
        h.msg_type = MSG_DATA_AMF0;
        h.msg_stream_id = stream_id_;
        h.timestamp = wire_timestamp(timestamp);
        co_await conn->write(frame_message(h, size, s.chunk_size), body, timing_.drain_timeout);
    } catch (const std::exception& e) {
        log->error("Error sending metadata: {}", failure_text(e));
        co_return false;
    }
    log->info("Metadata sent successfully");
    co_return true;
}

awaitable<void> RelayForwarder::disconnect() {
    auto keep = weak_from_this().lock();
    Session& s = *session_;
    const auto& log = logger();
    // Raised before the pause is cancelled, so the attempt that wakes finds itself stopped and
    // does not go on to connect.
    ++stop_generation_;
    if (s.backoff) s.backoff->cancel();
    auto conn = s.conn;
    // Without a live session there is nobody to say goodbye to, so the socket is closed straight
    // away.
    if (!conn || !connected_) {
        connected_ = false;
        s.stats.is_connected = false;
        if (conn) conn->close();  // a broken session's socket is not left open
        co_return;
    }
    try {
        const double t = timing_.goodbye_timeout;
        // Each command has its own try, so a failed FCUnpublish does not keep deleteStream from
        // being tried. Each write may take up to t.
        try {
            co_await s.write_message(command_header(kCsCommand, 0), fcunpublish_body(broadcast_key_), t);
            log->debug("Sent FCUnpublish");
        } catch (const std::exception& e) {
            log->debug("Error sending FCUnpublish: {}", failure_text(e));
        }
        try {
            co_await s.write_message(command_header(kCsCommand, 0), delete_stream_body(), t);
            log->debug("Sent deleteStream");
        } catch (const std::exception& e) {
            log->debug("Error sending deleteStream: {}", failure_text(e));
        }
        co_await pause(timing_.disconnect_pause);
    } catch (const std::exception& e) {
        log->debug("Error during graceful disconnect: {}", failure_text(e));
    }
    connected_ = false;
    s.stats.is_connected = false;
    conn->close_gracefully();
    log->info("Disconnected from Twitch (graceful)");
}

awaitable<bool> RelayForwarder::reconnect() {
    const auto& log = logger();
    // The flag is shared with retry_on_schedule, so at most one of the two loops runs at a time.
    if (reconnecting_.exchange(true)) {
        log->debug("Reconnection already in progress, skipping");
        co_return false;
    }
    auto keep = weak_from_this().lock();
    // Clears the flag on every way out, exceptions included. It is declared after keep and so
    // destroyed before it, while the forwarder that holds the flag still exists.
    struct Guard {
        std::atomic<bool>& flag;
        ~Guard() { flag = false; }
    } guard{reconnecting_};
    Session& s = *session_;
    s.set_executor(co_await asio::this_coro::executor);
    // Taken once for the whole run, so a stop during any pause or connect is noticed, even if it
    // came long before the next check.
    const uint64_t generation = stop_generation_.load();

    if (s.conn) s.conn->close();
    connected_ = false;

    const int max = static_cast<int>(timing_.reconnect_delays.size());
    // The counter is not reset on entry, only by a successful connect. With delays of 1, 2 and 5
    // there are three attempts; if all fail, another call makes none and returns false.
    while (reconnect_attempts_.load() < max && !stopped_since(generation)) {
        const int n = ++reconnect_attempts_;
        // n starts at 1 and the loop condition keeps it at most max, so n - 1 is a valid index.
        const double delay = timing_.reconnect_delays[static_cast<size_t>(n - 1)];
        log->info("Reconnection attempt {}/{} to Twitch in {:.1f}s...", n, max, delay);
        const Attempt a = co_await attempt(n, delay, generation);
        if (a == Attempt::connected) co_return true;
        if (a == Attempt::stopped) break;
    }
    if (stopped_since(generation)) {
        log->info("Reconnection to Twitch stopped: the relay was closed");
        co_return false;
    }
    log->error("Failed to reconnect to Twitch after {} attempts", max);
    co_return false;
}

void RelayForwarder::set_destination_source(std::function<std::optional<Destination>()> source) {
    destination_source_ = std::move(source);
}

// False means this attempt cannot go ahead, with the reason stored. Without a source the
// destination from the constructor stays.
bool RelayForwarder::follow_destination() {
    if (!destination_source_) return true;
    std::optional<Destination> d;
    try {
        d = destination_source_();
    } catch (const std::exception& e) {
        session_->set_error(failure_text(e));
        return false;
    }
    if (!d) {
        session_->set_error("No destination is set");
        return false;
    }
    if (d->first == server_url_ && d->second == broadcast_key_) return true;
    try {
        // Parsed before any member is assigned, so a URL that throws leaves the old destination
        // whole.
        RelayEndpoint ep = parse_relay_url(d->first);
        host_ = std::move(ep.host);
        port_ = ep.port;
        app_name_ = std::move(ep.app_name);
        server_url_ = std::move(d->first);
        broadcast_key_ = std::move(d->second);
    } catch (const std::exception& e) {
        session_->set_error(failure_text(e));
        return false;
    }
    logger()->info("Destination changed; the next attempt goes to {}", redact_url(server_url_));
    return true;
}

// One round of either loop. The stop is checked after each suspension, since disconnect or abandon
// can run during both.
awaitable<RelayForwarder::Attempt> RelayForwarder::attempt(int n, double delay, uint64_t generation) {
    const auto& log = logger();
    co_await backoff_wait(delay);
    if (stopped_since(generation)) co_return Attempt::stopped;
    // Asked after the pause, so a destination changed while waiting is already used by this
    // attempt.
    if (!follow_destination()) {
        log->warn("Reconnection attempt {} failed: {}", n, last_connection_error().value_or(""));
        co_return Attempt::failed;
    }
    const bool ok = co_await connect();
    // Checked before the result, so a connect that failed because of the stop is reported as
    // stopped and the loop does not try again.
    if (stopped_since(generation)) {
        // Disconnected or dropped meanwhile: no session may outlive that.
        if (ok) {
            connected_ = false;
            session_->stats.is_connected = false;
            if (session_->conn) session_->conn->close();
        }
        co_return Attempt::stopped;
    }
    if (ok) {
        log->info("Reconnection successful after {} attempts", n);
        co_return Attempt::connected;
    }
    log->warn("Reconnection attempt {} failed: {}", n, last_connection_error().value_or(""));
    co_return Attempt::failed;
}

awaitable<void> RelayForwarder::backoff_wait(double seconds) {
    Session& s = *session_;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(
        std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds)));
    // Published for disconnect and abandon to cancel. The wait reports cancellation as a value, so
    // the lines after it still run and the pointer is cleared before the timer is gone.
    s.backoff = &timer;
    next_attempt_at_ = monotonic_now() + seconds;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    s.backoff = nullptr;
    next_attempt_at_.reset();
}

// Everything accepted for sending but not yet confirmed: 300000 bytes in the kernel and 50000 in
// our queue give 350000. No value means unknown or not connected, which differs from 0.
std::optional<size_t> RelayForwarder::unacknowledged_bytes() const {
    const auto& conn = session_->conn;
    if (!connected_ || !conn) return std::nullopt;
    const auto kernel = conn->unacknowledged_bytes();
    if (!kernel) return std::nullopt;
    return *kernel + conn->queued_bytes();
}

std::optional<double> RelayForwarder::next_attempt_in() const {
    if (!reconnecting_.load()) return std::nullopt;
    // A reconnection is running but no pause is, so the attempt itself is under way.
    if (!next_attempt_at_) return 0.0;
    // Once the deadline has passed but the coroutine has not resumed yet, the difference is
    // negative; it is reported as 0.
    return std::max(0.0, *next_attempt_at_ - monotonic_now());
}

// Unlike reconnect it has no limit on attempts and uses the same interval each time, so it ends
// only on success or a stop.
awaitable<bool> RelayForwarder::retry_on_schedule() {
    const auto& log = logger();
    if (reconnecting_.exchange(true)) co_return false;
    auto keep = weak_from_this().lock();
    struct Guard {
        std::atomic<bool>& flag;
        ~Guard() { flag = false; }
    } guard{reconnecting_};
    Session& s = *session_;
    s.set_executor(co_await asio::this_coro::executor);
    const uint64_t generation = stop_generation_.load();
    // The lower bound keeps an interval of 0 or less from turning the loop into one without
    // pauses.
    const double interval = std::max(0.01, timing_.retry_interval);

    while (!stopped_since(generation)) {
        // Goes on from the count reconnect left: after three failures there, the first attempt
        // here is number 4.
        const int n = ++reconnect_attempts_;
        log->info("Retrying connection to Twitch in {:.1f}s (attempt {})...", interval, n);
        const Attempt a = co_await attempt(n, interval, generation);
        if (a == Attempt::connected) co_return true;
        if (a == Attempt::stopped) break;
    }
    log->info("Reconnection to Twitch stopped: the relay was closed");
    co_return false;
}

void RelayForwarder::abandon() {
    // Both are set before the executor is read, the reverse of the order in connect. From then on
    // connect refuses to start a session.
    abandoned_ = true;
    ++stop_generation_;
    const auto ex = session_->get_executor();
    // No connect or reconnection has run yet, so there is nothing to interrupt.
    if (!ex) return;
    // The pause and a connect under way live on the loop: end them there.
    asio::post(*ex, [weak = weak_from_this()] {
        // The posted work holds only a weak reference, so it does nothing if the forwarder is gone
        // by the time it runs.
        auto self = weak.lock();
        if (!self) return;
        Session& ss = *self->session_;
        if (ss.backoff) ss.backoff->cancel();
        // Closes only a connection that a reconnection is still setting up, which makes that
        // connect fail early. An established session is left for disconnect or the destructor to
        // close.
        if (self->reconnecting_ && ss.conn && !self->connected_) ss.conn->close();
    });
}

}  // namespace tv::rtmp
