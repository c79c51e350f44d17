// The ingest's metadata callback: keeps the stream's latest body, opens the stream's relay
// session once its video size is known, and passes the body on through the stream's delay.
#include <algorithm>

#include "common/async.h"
#include "common/error_text.h"
#include "common/clock.h"
#include "common/log.h"
#include "routing/destination.h"
#include "routing/stream_controller.h"

namespace tv {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("server"); }

}  // namespace

boost::asio::awaitable<void> StreamController::_on_meta_received(const std::string& stream_id, SharedBytes data,
                                                                 int64_t timestamp) {
    const size_t size = data ? data->size() : 0;
    if (size < routing::MIN_METADATA_SIZE) {
        if (_peer_line(stream_id)) logger()->warn("Invalid metadata received: {} bytes (stream: {})", size, stream_id);
        co_return;
    }
    std::string error;
    try {
        auto stream = _stream_or_new(stream_id);
        stream->stored.metadata = data;
        if (_peer_line(stream_id)) logger()->info("Metadata received from OBS ({} bytes, stream: {})", size, stream_id);

        std::shared_ptr<rtmp::IngestConnectionView> conn;
        for (auto& c : _ingest_server->connections()) {
            if (c->stream_id() == stream_id && c->video_width().value_or(0) != 0 && c->video_height().value_or(0) != 0) {
                conn = c;
                break;
            }
        }
        if (conn) {
            const int64_t width = *conn->video_width();
            const int64_t height = *conn->video_height();
            if (_peer_line(stream_id))
                logger()->info("Stream {} orientation: {} ({}x{})", stream_id,
                               routing::orientation_from_size(width, height), width, height);
            auto relay = stream->relay();
            const bool relay_connected = relay && relay->is_connected();
            if (!relay_connected && _has_destination(*stream)) {
                // A stream whose session is opening or being renewed gets no second one; the stored
                // body reaches that session once it is open.
                std::vector<std::string> busy;
                for (auto& with_relay : _streams_with_relay()) busy.push_back(with_relay->id());
                for (auto& [id, other] : _streams) {
                    if (other->state() == routing::StreamState::opening &&
                        std::find(busy.begin(), busy.end(), id) == busy.end())
                        busy.push_back(id);
                }
                const bool own_busy = relay || stream->state() == routing::StreamState::opening;
                // The direct mode has one session, the slot holder's; a leaving stream's session
                // (its tail draining) is waited for by the opening.
                const bool other_live = std::any_of(busy.begin(), busy.end(), [&](const std::string& id) {
                    return id != stream_id && _stream_is_connected(id);
                });
                if (_is_twitch_direct() && (other_live || _twitch_buffer_started_for != stream_id)) {
                    std::string ids;
                    for (auto& id : busy) ids += (ids.empty() ? "'" : ", '") + id + "'";
                    if (_peer_line(stream_id))
                        logger()->info("Skipping additional relay connection in Twitch direct mode (stream: {}, existing relays: [{}])",
                                       stream_id, ids);
                } else if (!own_busy && _event_loop && stream->state() == routing::StreamState::published) {
                    // (Only a published stream: an encoder that has not published, or waits for
                    // the slot, has nothing to send yet.)
                    try {
                        if (stream->transition(routing::StreamState::opening))
                            spawn_logged(*_event_loop, _connect_to_twitch(stream_id), logger(), "Relay session opening");
                    } catch (const std::exception& e) {
                        if (stream->state() == routing::StreamState::opening)
                            stream->transition(routing::StreamState::published);
                        logger()->error("Error creating connection task: {}", e.what());
                    }
                }
            }
        }

        // The body goes through the delay with its media: it is in force from its place on.
        {
            if (auto buffer = _stream_buffer(stream_id)) {
                auto packet = std::make_shared<Packet>();
                packet->data = data;
                packet->timestamp = monotonic_now();
                packet->pts = timestamp;
                packet->metadata = true;
                buffer->enqueue_video(packet);
            }
        }
        co_return;
    } catch (const std::exception& e) {
        error = error_text(e);
    }
    if (_peer_line(stream_id)) logger()->error("Error processing metadata: {}", error);
}

}  // namespace tv
