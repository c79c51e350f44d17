#include "platform/stop_requests.h"

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace tv::platform {

struct StopRequests::Impl {
    Impl(boost::asio::io_context& io) : signals(io, SIGINT, SIGTERM) {}
    boost::asio::signal_set signals;
    bool requested = false;
};

StopRequests::StopRequests(boost::asio::io_context& io, std::function<void()> on_stop)
    : impl_(std::make_unique<Impl>(io)) {
    impl_->signals.async_wait([impl = impl_.get(), on_stop = std::move(on_stop)](const boost::system::error_code& ec,
                                                                                 int) {
        if (ec) return;
        impl->requested = true;
        on_stop();
    });
}

StopRequests::~StopRequests() {
    boost::system::error_code ec;
    impl_->signals.cancel(ec);
}

bool StopRequests::requested() const { return impl_->requested; }

}  // namespace tv::platform
