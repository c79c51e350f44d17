// The requests to stop that reach a console program: SIGINT and SIGTERM on Linux; Ctrl+C,
// Ctrl+Break and the console's close, logoff and shutdown events on Windows.
#pragma once

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace tv::platform {

class StopRequests {
public:
    // `on_stop` runs on the loop's thread, at most once.
    StopRequests(boost::asio::io_context& io, std::function<void()> on_stop);
    // Stops listening. On Windows a close, logoff or shutdown event waits for this, so the
    // system does not end the process before the service has stopped in order.
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    // Whether a request arrived.
    bool requested() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tv::platform
