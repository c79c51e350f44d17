// Destination values, the relay table and the service start and stop.
#include "routing/stream_controller.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include "common/async.h"
#include "common/error_text.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/listen_address.h"
#include "routing/audio_forms.h"
#include "routing/destination.h"

namespace tv {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("server"); }

}  // namespace

// ---- destination values ----

std::string StreamController::_ingest_url() const { return routing::ingest_url(_ingest_host_setting, DEFAULT_INGEST_HOST); }

std::string StreamController::_custom_rtmp_url() const { return routing::custom_rtmp_url(_custom_rtmp_server); }

std::string StreamController::_forward_server_url() const {
    return routing::forward_server_url(_use_custom_rtmp, _custom_rtmp_url(), _ingest_url());
}

std::string StreamController::_forward_stream_key() const {
    return routing::forward_stream_key(_use_custom_rtmp, _custom_stream_key, _stream_key);
}

// The index has no effect: index 0 and index 3 give the same key. Where the key an encoder
// published matters, _stream_key_for is the one to call.
std::string StreamController::_get_stream_key_for_index(int) const { return _forward_stream_key(); }

// The custom mode is tested first, so a key published by the encoder is never used there. With
// published_key "abc", the custom mode still returns the configured key, while the direct mode
// returns "abc".
std::string StreamController::_stream_key_for(const routing::EncoderStream& stream) const {
    if (_use_custom_rtmp || stream.published_key.empty()) return _forward_stream_key();
    return stream.published_key;
}

// ---- pending update ----

std::shared_ptr<const PendingUpdate> StreamController::pending_update() const {
    // The pointer is copied under the lock, so a reader keeps its update alive and unchanged even
    // when set_pending_update replaces it a moment later.
    std::lock_guard lock(_pending_update_mutex);
    return _pending_update;
}

void StreamController::set_pending_update(std::shared_ptr<const PendingUpdate> update) {
    std::lock_guard lock(_pending_update_mutex);
    _pending_update = std::move(update);
}

// ---- stream table ----

std::shared_ptr<routing::EncoderStream> StreamController::_stream(const std::string& stream_id) const {
    // The table hands out a pointer to its own entry. Copying the shared_ptr out of it lets a
    // caller keep the stream across a co_await, even if the entry is removed meanwhile. An unknown
    // id gives null.
    const auto* stream = _streams.get(stream_id);
    return stream ? *stream : nullptr;
}

// Never returns null, but an unknown id adds an entry to the table. Code that only asks about a
// stream uses _stream, which leaves the table as it is.
std::shared_ptr<routing::EncoderStream> StreamController::_stream_or_new(const std::string& stream_id) {
    if (auto* stream = _streams.get(stream_id)) return *stream;
    auto stream = std::make_shared<routing::EncoderStream>(stream_id, _media_budget);
    _streams.set(stream_id, stream);
    return stream;
}

std::vector<std::shared_ptr<routing::EncoderStream>> StreamController::_running_streams() const {
    std::vector<std::shared_ptr<routing::EncoderStream>> out;
    for (const auto& [id, stream] : _streams) {
        if (stream->buffer) out.push_back(stream);
    }
    // Table order is not buffer order: a stream that waited for its turn can get its buffer after
    // one that joined the table later. Streams with buffer_order 7 and 3 come out as 3, 7.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->buffer_order < b->buffer_order; });
    return out;
}

std::vector<std::shared_ptr<routing::EncoderStream>> StreamController::_streams_with_relay() const {
    std::vector<std::pair<uint64_t, std::shared_ptr<routing::EncoderStream>>> found;
    for (const auto& [id, stream] : _streams) {
        // The order number is copied next to the stream before sorting, so the comparisons work on
        // fixed values and do not go back to the stream's session slot.
        if (stream->relay()) found.emplace_back(stream->relay_order(), stream);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::shared_ptr<routing::EncoderStream>> out;
    for (auto& [order, stream] : found) out.push_back(std::move(stream));
    return out;
}

std::vector<std::string> StreamController::_direct_waiting() const {
    std::vector<std::pair<int64_t, std::string>> waiting;
    for (const auto& [id, stream] : _streams) {
        if (stream->state() == routing::StreamState::waiting_slot) waiting.emplace_back(stream->slot_turn, id);
    }
    // The smallest turn comes first, negative ones included: turns 4, -1 and 2 give the ids of -1,
    // 2 and 4.
    std::stable_sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [turn, id] : waiting) out.push_back(std::move(id));
    return out;
}

std::vector<std::string> StreamController::_recovery_pending() const {
    std::vector<std::pair<int64_t, std::string>> queued;
    for (const auto& [id, stream] : _streams) {
        // This tests whether a turn is present, not its value, so a stream queued with turn 0 is
        // still listed.
        if (stream->renewal_turn) queued.emplace_back(*stream->renewal_turn, id);
    }
    std::stable_sort(queued.begin(), queued.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [turn, id] : queued) out.push_back(std::move(id));
    return out;
}

std::shared_ptr<rtmp::RelayForwarder> StreamController::_relay_for(const std::string& stream_id) const {
    auto stream = _stream(stream_id);
    return stream ? stream->relay() : nullptr;
}

void StreamController::_register_relay(const std::string& stream_id, std::shared_ptr<rtmp::RelayForwarder> relay) {
    // The serial is raised before use, so a later session always gets a higher number than an
    // earlier one, and _streams_with_relay sorts by it. An id not yet in the table gets an entry
    // here.
    _stream_or_new(stream_id)->set_relay(std::move(relay), ++_made_serial);
}

std::shared_ptr<rtmp::RelayForwarder> StreamController::_unregister_relay(const std::string& stream_id,
                                                                         const rtmp::RelayForwarder* relay) {
    auto stream = _stream(stream_id);
    return stream ? stream->take_relay(relay) : nullptr;
}

bool StreamController::_stream_is_connected(const std::string& stream_id) const {
    auto stream = _stream(stream_id);
    return stream && stream->publishing();
}

void StreamController::_session_ended(routing::EncoderStream& stream) {
    using routing::StreamState;
    if (stream.relay()) return;  // another session took its place
    // Other states stay as they are. A stream in waiting_slot, for example, must keep that state,
    // because _direct_waiting finds the queue by it.
    if (stream.state() == StreamState::renewing || stream.state() == StreamState::retrying) {
        stream.transition(StreamState::published);
    }
}

// ---- service start and stop ----

boost::asio::awaitable<void> StreamController::start() {
    // The turn is held until this coroutine ends, the bind included. The _running test below
    // therefore sees the outcome of a finished start or stop, and a second start while running
    // does nothing.
    const AsyncMutex::Turn turn = co_await _lifecycle_turns.lock();
    if (_running) co_return;
    _running = true;
    if (!_loop_ready.load()) {
        _event_loop = co_await boost::asio::this_coro::executor;
        // The flag is set after the executor is stored, so a dispatch thread that reads true also
        // finds _event_loop filled. Later starts keep the first executor and never write it while
        // those threads may read it.
        _loop_ready.store(true);
    }
    logger()->info("Starting Tarrowvane server on http://{}:{}", bind_host, web_port);
    co_await _run_rtmp_server();
}

boost::asio::awaitable<void> StreamController::_run_rtmp_server() {
    std::string error;
    try {
        co_await _ingest_server->start();
        _ingest_error.reset();
        // Success leaves here; everything after the catch block runs only when the start failed.
        co_return;
    } catch (const std::exception& e) {
        // With host "localhost" and port 1935 the text begins "cannot open the RTMP port
        // localhost:1935: ", followed by the error's own message.
        error = "cannot open the RTMP port " + _ingest_config.bind_host + ":" +
                std::to_string(_ingest_config.bind_port) + ": " + utf8_lenient(error_text(e));
        // A port the system keeps for others: the page says so and how to see it.
        const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
        // Only a system_error carries a code to look up. For other exceptions the cast gives null
        // and the message stays without a reason.
        if (system) {
            const std::string reason = platform::bind_refusal_reason(system->code().value());
            if (!reason.empty()) error += ". " + reason;
        }
    }
    // Not listening: the status must not claim processing runs, and the page says why.
    logger()->error("RTMP server error: {}", log_safe(error, 500));
    _ingest_error = error;
    // Clearing the flag also lets a later start() try the port again; left true, that call would
    // return at its first check.
    _running = false;
}

boost::asio::awaitable<void> StreamController::stop() {
    const AsyncMutex::Turn turn = co_await _lifecycle_turns.lock();
    // There is no test of _running here, so the steps below also run after a start that failed.
    // The flag falls before the first wait, so work resumed during the stop already sees the
    // service as not running.
    _running = false;
    co_await _ingest_server->stop();

    // The delayed media still held is discarded: it reaches no destination, and is counted so.
    for (auto& stream : _running_streams()) {
        // The list holds its own references, so a stream that leaves the table during a wait stays
        // valid. Its buffer is read again at its turn, since an earlier wait may have let other
        // work remove it. With no destination set, the held frames are not counted as lost.
        if (auto buffer = stream->buffer) co_await _stop_buffer(stream, std::move(buffer), _has_destination(*stream));
    }

    // These references keep each session alive through the disconnects below, even if its stream
    // lets go of it during one of the waits.
    std::vector<std::shared_ptr<rtmp::RelayForwarder>> relays;
    for (auto& stream : _streams_with_relay()) relays.push_back(stream->relay());
    // A renewal under way must not open a session after the service stopped.
    for (auto& relay : relays) relay->abandon();
    // Disconnecting is a separate loop because each call can suspend. With three sessions in one
    // merged loop, the third could still renew while the first was closing.
    for (auto& relay : relays) co_await relay->disconnect();
    logger()->info("Tarrowvane server stopped");
}

// ---- pure helpers under the controller's names ----

SharedBytes StreamController::_modify_audio_track_metadata(const SharedBytes& original_metadata) {
    return routing::modify_audio_track_metadata(original_metadata);
}

Bytes StreamController::_encode_amf0_metadata(const OrderedMap<std::string, routing::MetadataValue>& metadata_dict) {
    return routing::encode_amf0_metadata(metadata_dict);
}

bool StreamController::_validate_amf0_metadata(const Bytes& metadata) { return routing::validate_amf0_metadata(metadata); }

SharedBytes StreamController::_add_vertical_canvas_identification(const SharedBytes& metadata,
                                                                  const std::string& orientation) {
    return routing::add_vertical_canvas_identification(metadata, orientation);
}

std::optional<Bytes> StreamController::_create_vod_audio_packet(const Bytes& aac_data) {
    // The optional is passed on as it comes, so a caller must check that it holds a packet before
    // using the bytes.
    return routing::create_vod_audio_packet(aac_data);
}

}  // namespace tv
