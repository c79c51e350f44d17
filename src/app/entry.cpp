/*
 * Reads the ports from the environment, runs the services on an io_context and words the messages
 * of a run without a window. Services::run drives the loop itself until the server coroutine
 * completes, while cancel() may come from another thread; the two share a mutex, a flag and the
 * loop's executor. run_server_only ties them together: a stop request calls cancel(), the
 * coroutine cleans up, run returns, and a failure is rethrown after the signal handling is gone.
 */
#include "app/entry.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "common/service_loop.h"
#include "control/http_server.h"
#include "platform/app_paths.h"
#include "platform/notice.h"
#include "platform/stop_requests.h"

namespace tv::app {

namespace asio = boost::asio;

namespace {

int port_from_env(const char* name, int fallback) {
    const std::optional<std::string> text = platform::process_env()(name);
    // An empty variable counts as unset.
    if (!text || text->empty()) return fallback;
    const char* value = text->c_str();
    errno = 0;
    char* end = nullptr;
    long port = std::strtol(value, &end, 10);
    // A leftover character rejects "80x" and text without digits, errno rejects numbers too large
    // for long, and the range test rejects 0 and 65536.
    if (errno != 0 || *end != '\0' || port < 1 || port > 65535)
        throw std::runtime_error(std::string(name) + " must be a port number (1-65535)");
    return static_cast<int>(port);
}

}  // namespace

ServiceConfig service_config() {
    ServiceConfig config;
    config.bind_host = "127.0.0.1";
    config.web_port = port_from_env("TARROWVANE_WEB_PORT", 3000);
    config.ingest_port = port_from_env("TARROWVANE_INGEST_PORT", 1935);
    config.buffer_seconds = 180.0;
    return config;
}

namespace {

// One line of the banner's box: the text padded to the box's inner width (longer text widens it).
std::string box_line(const std::string& text) {
    constexpr size_t kInner = 62;
    return "║" + text + std::string(text.size() < kInner ? kInner - text.size() : 0, ' ') + "║\n";
}

}  // namespace

std::string banner(int web_port, int ingest_port, bool ingest_open) {
    const std::string web = "http://127.0.0.1:" + std::to_string(web_port);
    const std::string rtmp = "rtmp://127.0.0.1:" + std::to_string(ingest_port) + "/live";
    const std::string port = std::to_string(ingest_port);
    return "\n"
           "╔══════════════════════════════════════════════════════════════╗\n"
           "║                    Tarrowvane Server                        ║\n"
           "╠══════════════════════════════════════════════════════════════╣\n" +
           box_line("  HTTP Server:  " + web) +
           box_line(ingest_open ? "  RTMP Server:  " + rtmp : "  RTMP Server:  port " + port + " could not be opened") +
           "║                                                               ║\n" + box_line("  Open " + web + " in your browser") +
           box_line(ingest_open ? "  Configure OBS to stream to: " + rtmp
                                : "  Encoders cannot publish until port " + port + " is free") +
           "╚══════════════════════════════════════════════════════════════╝\n"
           "        ";
}

Services::Services(ServiceConfig config) : service_(std::make_unique<control::ControlService>(std::move(config))) {}

Services::~Services() = default;

void Services::run(asio::io_context& io, std::function<void(const ServerStarted&)> on_started) {
    {
        // The flag is tested and the executor stored under one lock, so a cancel() from another
        // thread is either seen here or finds the executor to post to; none falls between.
        std::lock_guard lock(mutex_);
        if (cancel_requested_) return;
        executor_ = io.get_executor();
    }
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, run_server(*service_, std::move(on_started)),
                   asio::bind_cancellation_slot(cancel_signal_.slot(), [&](std::exception_ptr e) {
                       failure = e;
                       done = true;
                   }));
    while (!done && !io.stopped()) io.run_one();
    {
        // From here a late cancel() only sets the flag and no longer posts to a loop its caller
        // may be about to destroy.
        std::lock_guard lock(mutex_);
        executor_.reset();
    }
    // Connections closed by the clean-up finish their last steps.
    if (!io.stopped()) io.run_for(std::chrono::milliseconds(300));
    // Rethrown last, so a failed run gets the same drain as a cancelled one.
    if (failure) std::rethrow_exception(failure);
}

void Services::cancel() {
    std::lock_guard lock(mutex_);
    cancel_requested_ = true;
    if (executor_)
        asio::post(*executor_, [this] { cancel_signal_.emit(asio::cancellation_type::terminal); });
}

void run_server_only(ServiceConfig config) {
    LoopAndServices<std::optional<Services>> both;
    Services& services = both.services.emplace(config);
    asio::io_context& io = both.loop;
    // Printed once the web port listens: an address that does not answer is never announced.
    auto announce = [&config](const ServerStarted& started) {
        // An exception while building or printing the banner is dropped, so it cannot end the
        // running services.
        try {
            std::cout << banner(started.web_port, config.ingest_port, !started.ingest_error) << std::endl;
            if (started.ingest_error) std::cout << "Encoders cannot publish: " << *started.ingest_error << std::endl;
        } catch (...) {
        }
    };
    std::exception_ptr failure;
    bool interrupted = false;
    {
        // Lives in its own block, so it is destroyed before the rethrow and the closing message.
        platform::StopRequests stop_requests(io, [&] { services.cancel(); });
        try {
            services.run(io, announce);
        } catch (...) {
            // Kept rather than passed on, because requested() must still be read while
            // stop_requests exists.
            failure = std::current_exception();
        }
        interrupted = stop_requests.requested();
    }
    if (failure) std::rethrow_exception(failure);
    // Reached only without a failure; a run that ended with no stop request prints nothing.
    if (interrupted) std::cout << "\nShutting down..." << std::endl;
}

std::string already_running_text(std::optional<int> web_port) {
    if (!web_port) return "Tarrowvane is already running.";
    return "Tarrowvane is already running.\n\nOpen http://127.0.0.1:" + std::to_string(*web_port) +
           "/ in your browser to use it.";
}

void show_already_running_message(std::optional<int> web_port) {
    const std::string text = already_running_text(web_port);
    // Standard error is the fallback when the box reports that it was not shown.
    if (!platform::show_information_box("Tarrowvane", text)) std::cerr << text << std::endl;
}

}  // namespace tv::app
