// The media path as the service drives it: its configuration, and the few operations the
// service needs (start and stop, the delay, skip to live, the destination, the status
// snapshot). Everything here is called on the service loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rtmp/relay_forwarder.h"
#include "routing/destination.h"
#include "routing/status_snapshot.h"

namespace tv::routing {

// What the media path is built with; every field has the product default.
struct MediaConfig {
    std::string bind_host = "127.0.0.1";
    int ingest_port = 1935;
    double buffer_seconds = 180.0;
    std::optional<std::string> relay_url;
    std::optional<std::string> stream_key;
    // Relay tuning (tests shorten it).
    rtmp::RelayTiming relay_timing;
    // Ceiling on the media all buffers hold together; 0: the default (default_media_budget_bytes).
    uint64_t media_budget_bytes = 0;
};

class MediaPath {
public:
    virtual ~MediaPath() = default;

    // Opens the ingest; a bind failure leaves it stopped with ingest_error() set. Never throws.
    virtual boost::asio::awaitable<void> start() = 0;
    // Stops ingest, buffers and sessions. Start and stop take turns.
    virtual boost::asio::awaitable<void> stop() = 0;
    // Whether the ingest listens.
    virtual bool running() const = 0;
    // Why the ingest port could not be opened at the last start; none once it listens.
    virtual std::optional<std::string> ingest_error() const = 0;

    // The delay every stream works towards; the mode it leaves ("live", "delayed", ...).
    virtual void change_delay(int64_t delay_ms) = 0;
    virtual std::string mode() const = 0;
    // Every stream drops what its delay holds and goes on live.
    virtual void skip_to_live() = 0;

    // The destination new sessions take, and the addresses it gives.
    virtual Destination destination() const = 0;
    virtual void set_destination(Destination destination) = 0;
    virtual std::string ingest_url() const = 0;
    virtual std::string forward_server_url() const = 0;
    virtual std::string forward_stream_key() const = 0;

    // The media path's state and figures, read in one turn of the loop.
    virtual StatusSnapshot snapshot() const = 0;
};

}  // namespace tv::routing
