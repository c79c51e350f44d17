// The program's services as the desktop shell runs them. The program's entry supplies them: the
// shell knows the controller and this interface, never the entry.
#pragma once

#include <functional>
#include <memory>

#include "routing/stream_controller.h"

namespace boost::asio {
class io_context;
}

namespace tv::desktop {

class ServiceHost {
public:
    virtual ~ServiceHost() = default;
    // Service thread: runs the services on `loop` until cancel() (then it returns) or a failure
    // (thrown).
    virtual void run(boost::asio::io_context& loop) = 0;
    // Any thread: ends run() in order; before run() it makes run() return at once.
    virtual void cancel() = 0;
    virtual StreamController& controller() = 0;
};

// Builds the services, on the service thread; throws what building them throws.
using ServiceFactory = std::function<std::shared_ptr<ServiceHost>(const ServiceConfig&)>;

}  // namespace tv::desktop
