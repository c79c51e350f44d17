// The RTMP publishing client towards the destination: set-up, media sending with its own
// chunking and timestamps, clean teardown and reconnection with back-off. Runs on the service
// loop; status flags may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/bytes.h"
#include "rtmp/connection_stats.h"

namespace tv::rtmp {

// Tuning that tests shorten; defaults are the product's values.
struct RelayTiming {
    std::vector<double> reconnect_delays{2.0, 4.0, 8.0, 16.0, 30.0};  // seconds before each attempt
    double handshake_read_timeout = 10.0;
    double connect_reply_timeout = 10.0;
    double create_stream_reply_timeout = 5.0;
    double publish_reply_timeout_first = 2.0;
    double publish_reply_timeout_second = 5.0;
    double drain_timeout = 10.0;
    size_t max_queued_bytes = 8 * 1024 * 1024;
    double tcp_connect_timeout = 10.0;
};

// Thrown by the constructor for a destination the relay cannot speak to (bad port, rtmps://).
class RelayUrlError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class RelayForwarder : public std::enable_shared_from_this<RelayForwarder> {
public:
    RelayForwarder(std::string server_url, std::string broadcast_key, uint32_t stream_id = 1,
                   RelayTiming timing = {});
    ~RelayForwarder();
    RelayForwarder(const RelayForwarder&) = delete;
    RelayForwarder& operator=(const RelayForwarder&) = delete;

    // Opens the session; false with last_connection_error() set on failure.
    boost::asio::awaitable<bool> connect();
    // FCUnpublish + deleteStream when connected, then closes. Never throws for network failures.
    boost::asio::awaitable<void> disconnect();
    // Renews the session with back-off; true when an attempt connected.
    boost::asio::awaitable<bool> reconnect();

    boost::asio::awaitable<bool> send_metadata(SharedBytes body);
    boost::asio::awaitable<bool> send_video(SharedBytes body, int64_t timestamp);
    boost::asio::awaitable<bool> send_audio(SharedBytes body, int64_t timestamp);

    // Ends any reconnection run and refuses further ones (relay dropped or service stopping).
    void abandon();

    bool is_connected() const { return connected_.load(); }
    bool is_reconnecting() const { return reconnecting_.load(); }
    int reconnect_attempts() const { return reconnect_attempts_.load(); }
    std::optional<std::string> last_connection_error() const;
    // Read and written on the service loop only.
    const ConnectionStats& stats() const;

    const std::string& server_url() const { return server_url_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& app_name() const { return app_name_; }
    uint32_t stream_id() const { return stream_id_; }

private:
    struct Session;

    std::string server_url_;
    std::string broadcast_key_;
    uint32_t stream_id_;
    std::string host_;
    int port_ = 1935;
    std::string app_name_;
    RelayTiming timing_;

    std::atomic<bool> connected_{false};
    std::atomic<bool> reconnecting_{false};
    std::atomic<int> reconnect_attempts_{0};
    std::atomic<bool> abandoned_{false};

    std::unique_ptr<Session> session_;
};

}  // namespace tv::rtmp
