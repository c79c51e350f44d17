#include "platform/stop_requests.h"

#include <atomic>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <windows.h>

namespace tv::platform {

namespace {

struct Listener {
    Listener(boost::asio::io_context& io, std::function<void()> on_stop) : io(io), on_stop(std::move(on_stop)) {}
    boost::asio::io_context& io;
    std::function<void()> on_stop;
    std::atomic<bool> requested{false};
};

// The console calls its handlers without a context: the one listener of the process is found here.
std::mutex listener_mutex;
std::shared_ptr<Listener> listener;

BOOL WINAPI on_console_event(DWORD type) {
    std::shared_ptr<Listener> impl;
    {
        std::lock_guard lock(listener_mutex);
        impl = listener;
    }
    if (!impl) return FALSE;
    if (!impl->requested.exchange(true)) {
        try {
            boost::asio::post(impl->io, [impl] { impl->on_stop(); });
        } catch (...) {
        }
    }
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // Returning lets the system end the process at once; waiting here lets the service stop
        // in order and main return (which ends this thread with the process). The system's own
        // limit (about 5 s for close) still applies.
        ::Sleep(20000);
    }
    return TRUE;
}

}  // namespace

struct StopRequests::Impl {
    std::shared_ptr<Listener> listener;
};

StopRequests::StopRequests(boost::asio::io_context& io, std::function<void()> on_stop)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<Listener>(io, std::move(on_stop))})) {
    {
        std::lock_guard lock(listener_mutex);
        listener = impl_->listener;
    }
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopRequests::~StopRequests() {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    std::lock_guard lock(listener_mutex);
    if (listener == impl_->listener) listener.reset();
}

bool StopRequests::requested() const { return impl_->listener->requested.load(); }

}  // namespace tv::platform
