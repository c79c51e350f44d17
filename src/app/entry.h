// The program's service side, shared by the headless run and the desktop shell: the service
// configuration, the services on a loop of the caller's, and the headless fall-back.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "control/control_service.h"
#include "control/http_server.h"

namespace tv::app {

// The service configuration: 127.0.0.1, web port 3000, ingest port 1935, 180 s of buffer.
// TARROWVANE_WEB_PORT and TARROWVANE_INGEST_PORT replace the ports (tests, development);
// a value that is not a port number throws.
ServiceConfig service_config();

// The banner of the headless run with the ports in force (starts with a line end, ends with
// eight blanks). `ingest_open` false: the box says the ingest port could not be opened instead
// of where encoders publish.
std::string banner(int web_port, int ingest_port, bool ingest_open = true);

// Line printed when the desktop window cannot be used.
inline constexpr const char* NO_WEBVIEW_LINE = "Web view component not available; running without a window.";

// The services of one run: the control service (with its media path), served by run_server on
// the caller's io_context.
class Services {
public:
    // Builds the service (throws what building it throws).
    explicit Services(ServiceConfig config);
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    control::ControlService& service() { return *service_; }

    // Runs run_server on `io` from the calling thread until it ends: after cancel() (its
    // clean-up stops the media path and the HTTP server, then run returns normally) or on a
    // failure, which is rethrown. Work left on the loop gets a short drain. `on_started` runs on
    // the loop once both ports were tried (run_server's).
    void run(boost::asio::io_context& io, std::function<void(const ServerStarted&)> on_started = {});

    // Any thread: ends the run through run_server's clean-up. Before run() it makes run() return
    // at once.
    void cancel();

private:
    std::unique_ptr<control::ControlService> service_;
    std::mutex mutex_;
    std::optional<boost::asio::any_io_executor> executor_;
    bool cancel_requested_ = false;
    boost::asio::cancellation_signal cancel_signal_;
};

// Headless fall-back: runs the services on the calling thread until SIGINT or SIGTERM, prints the
// banner once the web port listens (never for a port it could not open), then "Shutting
// down...". A failure of the run is thrown.
void run_server_only(ServiceConfig config);

// The refused start's message without a desktop: no tray to point to, so the running
// instance's page on `web_port` (none: its port is not known).
std::string already_running_text(std::optional<int> web_port);

// Shows it (standard error without a desktop).
void show_already_running_message(std::optional<int> web_port);

}  // namespace tv::app
