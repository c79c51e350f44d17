// The RTMP publishing client towards the destination: set-up, media sending with its own
// chunking and timestamps, clean teardown and reconnection with back-off. Runs on the service
// loop; status flags may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/bytes.h"
#include "rtmp/connection_stats.h"
#include "rtmp/relay_connection.h"
#include "rtmp/relay_url.h"  // RelayUrlError

namespace tv::rtmp {

// Tuning that tests shorten; defaults are the product's values.
struct RelayTiming {
    std::vector<double> reconnect_delays{2.0, 4.0, 8.0, 16.0, 30.0};  // seconds before each attempt
    double handshake_read_timeout = 10.0;
    double connect_reply_timeout = 10.0;
    double create_stream_reply_timeout = 5.0;
    double publish_reply_timeout_first = 2.0;   // the publish's answer is awaited for both together
    double publish_reply_timeout_second = 5.0;
    double publish_settle_time = 0.2;           // after the start status, a close this soon still fails
    double drain_timeout = 10.0;
    size_t max_queued_bytes = 8 * 1024 * 1024;
    double tcp_connect_timeout = 10.0;
    double goodbye_timeout = 2.0;            // drain of each goodbye command at disconnect
    double disconnect_pause = 0.1;           // between the goodbye commands and the close
    double retry_interval = 5.0;             // the capped schedule once the attempts ran out
};

// A frame of a gathered send.
struct OutgoingFrame {
    enum class Kind { video, audio, metadata };
    Kind kind = Kind::video;
    SharedBytes body;
    int64_t timestamp = 0;  // media: on the session timeline (the relay takes its own base); metadata: as sent
    // Sent before, or a stored header opening the session: not counted as a packet sent.
    bool extra = false;
};

class RelayForwarder : public std::enable_shared_from_this<RelayForwarder> {
public:
    static constexpr uint32_t RTMP_CHUNK_SIZE = 4096;
    static constexpr size_t RTMP_HANDSHAKE_SIZE = 1536;
    static constexpr uint8_t MSG_SET_CHUNK_SIZE = 1;
    static constexpr uint8_t MSG_AUDIO = 8;
    static constexpr uint8_t MSG_VIDEO = 9;
    static constexpr uint8_t MSG_DATA_AMF0 = 18;
    static constexpr uint8_t MSG_COMMAND_AMF0 = 20;
    static constexpr uint64_t AUDIO_LOG_INTERVAL = 200;
    static constexpr uint64_t VIDEO_LOG_INTERVAL = 100;
    static constexpr int MAX_RECONNECT_ATTEMPTS = 5;
    static constexpr double RECONNECT_BASE_DELAY = 2.0;
    static constexpr double RECONNECT_MAX_DELAY = 30.0;

    // Throws RelayUrlError for a port that is not decimal digits within 1..65535 and for
    // "rtmps://" (no TLS). The error text never repeats the URL.
    RelayForwarder(std::string server_url, std::string broadcast_key, uint32_t stream_id = 1,
                   RelayTiming timing = {});
    ~RelayForwarder();
    RelayForwarder(const RelayForwarder&) = delete;
    RelayForwarder& operator=(const RelayForwarder&) = delete;

    // Opens the session; false with last_connection_error() set on failure (the connection it
    // opened is closed). Never throws.
    boost::asio::awaitable<bool> connect();
    // FCUnpublish + deleteStream when connected, then closes; also stops a reconnection run.
    // Never throws.
    boost::asio::awaitable<void> disconnect();
    // Renews the session with back-off; true when an attempt connected. Stops early (false) when
    // the relay is disconnected or abandoned meanwhile.
    boost::asio::awaitable<bool> reconnect();
    // After reconnect() used up its attempts: one attempt every timing().retry_interval until one
    // connects (true) or the relay is disconnected or abandoned (false). Reports reconnecting
    // meanwhile.
    boost::asio::awaitable<bool> retry_on_schedule();

    boost::asio::awaitable<bool> send_metadata(SharedBytes body, int64_t timestamp = 0);
    boost::asio::awaitable<bool> send_video(SharedBytes body, int64_t timestamp);
    boost::asio::awaitable<bool> send_audio(SharedBytes body, int64_t timestamp);
    // Sends the frames in order with one gathered write and one wait. Returns how many of them,
    // from the first, went out whole: all of them on success. A failure breaks the session as a
    // single send's does; the counters count only what went out.
    boost::asio::awaitable<size_t> send_frames(std::vector<OutgoingFrame> frames);
    // send_frames in two steps, so that frames the kernel takes at once need no coroutine:
    // start_send frames them and writes what goes now; `sent` is set when it is over, else
    // finish_send waits for the rest. Both count as send_frames does.
    struct SendStart {
        std::optional<size_t> sent;
        std::vector<OutgoingFrame> frames;
        size_t framed = 0;
        std::optional<std::string> unframed;  // why frame `framed` could not be framed
        std::shared_ptr<RelayConnection> conn;
        RelayConnection::WriteStart write;
    };
    SendStart start_send(std::vector<OutgoingFrame> frames);
    boost::asio::awaitable<size_t> finish_send(SendStart start);

    // Where each renewal or retry attempt goes: asked before the attempt; a changed address or
    // key is taken (none: the attempt fails, no destination is set).
    using Destination = std::pair<std::string, std::string>;  // address, key
    void set_destination_source(std::function<std::optional<Destination>()> source);
    // Whether this relay publishes to `address` with `key`.
    bool same_destination(const std::string& address, const std::string& key) const {
        return address == server_url_ && key == broadcast_key_;
    }

    // Ends any reconnection run and refuses further connects (relay dropped or service stopping).
    // Any thread.
    void abandon();

    bool is_connected() const { return connected_.load(); }
    bool is_reconnecting() const { return reconnecting_.load(); }
    int reconnect_attempts() const { return reconnect_attempts_.load(); }
    // While a renewal or retry pauses before its next attempt: seconds until that attempt (0 once
    // it is under way); none when no renewal runs. Service loop.
    std::optional<double> next_attempt_in() const;
    // Any thread. Never holds the stream key or an unredacted URL.
    std::optional<std::string> last_connection_error() const;
    // Read and written on the service loop only.
    const ConnectionStats& stats() const;
    // Bytes of the open session the destination has not acknowledged yet: in the process's
    // queue and in the kernel's (none where the system does not say). Service loop.
    std::optional<size_t> unacknowledged_bytes() const;

    const std::string& server_url() const { return server_url_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& app_name() const { return app_name_; }
    uint32_t stream_id() const { return stream_id_; }
    const RelayTiming& timing() const { return timing_; }

private:
    struct Session;
    // Counts what went out whole and records a failure; returns how many went.
    size_t conclude_send(SendStart& start, const WriteOutcome& out);

    enum class Attempt { connected, failed, stopped };
    // One attempt of a renewal: the pause, then a connect. `stopped` when the relay was
    // disconnected or abandoned since `generation`; a session that connected meanwhile is closed.
    boost::asio::awaitable<Attempt> attempt(int n, double delay, uint64_t generation);
    bool stopped_since(uint64_t generation) const {
        return abandoned_.load() || stop_generation_.load() != generation;
    }
    // Takes the destination the source names now; false (error set) when there is none or it
    // cannot be used.
    bool follow_destination();
    // Waits `seconds` on the cancellable back-off timer.
    boost::asio::awaitable<void> backoff_wait(double seconds);

    std::string server_url_;
    std::string broadcast_key_;
    uint32_t stream_id_;
    std::string host_;
    int port_ = 1935;
    std::string app_name_;
    RelayTiming timing_;
    std::function<std::optional<Destination>()> destination_source_;

    std::atomic<bool> connected_{false};
    std::atomic<bool> reconnecting_{false};
    std::atomic<int> reconnect_attempts_{0};
    std::atomic<bool> abandoned_{false};
    std::atomic<uint64_t> stop_generation_{0};  // bumped by disconnect and abandon
    std::optional<double> next_attempt_at_;      // monotonic seconds; set while the back-off pauses

    std::unique_ptr<Session> session_;
};

}  // namespace tv::rtmp
