// The HTTP/1.1 server that carries the control service's application, and run_server, which
// brings the HTTP service and the media path up and down on the service loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tv {
namespace control {

class ControlService;
class WebApp;

// Serves one WebApp on the loop it listens on: keep-alive, request size bounds, a deadline on
// every read and write. The application must outlive the server's close().
class HttpServer {
public:
    // Request bounds: larger bodies answer 413, larger headers 431, then the connection closes.
    static constexpr uint64_t BODY_LIMIT = 1024 * 1024;
    static constexpr uint32_t HEADER_LIMIT = 16 * 1024;
    // Open connections at most (a local program holding many must not starve the pages of
    // descriptors). A new one closes an idle connection that has had the most: one silent past
    // FIRST_REQUEST_SECONDS first, then the one served the most requests; one that has not had
    // its time for a first request goes last, the one just accepted never.
    static constexpr size_t MAX_CONNECTIONS = 256;
    static constexpr int FIRST_REQUEST_SECONDS = 5;
    // Longest wait for a request (also the keep-alive idle time) and for a reply to drain.
    static constexpr int IO_TIMEOUT_SECONDS = 30;

    explicit HttpServer(const WebApp& app);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds host:port and starts accepting on `ex`; throws on failure. Returns the bound port.
    uint16_t listen(const boost::asio::any_io_executor& ex, const std::string& host, int port);
    // Stops accepting, closes every connection and waits for their requests in flight to end.
    boost::asio::awaitable<void> close();
    // Open connections (for tests and benchmarks).
    size_t connection_count() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace control

// What the start gave: the web port listens, and the media path has tried the ingest port.
struct ServerStarted {
    int web_port = 0;
    std::optional<std::string> ingest_error;  // why the ingest port could not be opened
};

// Serves the service's application on bind_host:web_port, then starts the media path and
// idles until cancelled; then stops the media path and takes the HTTP server down. A
// cancellation is absorbed; a bind failure of the web port ends it at once (WebPortError).
// `on_started` (on the loop, must not throw) hears once that both ports were tried.
boost::asio::awaitable<void> run_server(control::ControlService& service,
                                        std::function<void(const ServerStarted&)> on_started = {});

// run_server's failure when the web port cannot be opened: "cannot open the web port
// <host>:<port>: <the system's text>", with the system's error number (0 when there is none).
class WebPortError : public std::runtime_error {
public:
    WebPortError(const std::string& what, int system_code) : std::runtime_error(what), system_code_(system_code) {}
    int system_code() const { return system_code_; }

private:
    int system_code_;
};

}  // namespace tv
