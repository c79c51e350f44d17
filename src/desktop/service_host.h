// The program's services as the desktop shell runs them. The program's entry supplies them: the
// shell knows this interface (and the update notice it hands out), never the entry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "control/service_config.h"
#include "update/update_notice.h"

namespace boost::asio {
class io_context;
}

namespace tv::desktop {

// What the services' start gave, once the web port listens and the ingest port has been tried.
struct StartReport {
    std::optional<std::string> ingest_error;  // why encoders cannot publish
};

class ServiceHost {
public:
    virtual ~ServiceHost() = default;
    // Service thread: runs the services on `loop` until cancel() (then it returns) or a failure
    // (thrown).
    virtual void run(boost::asio::io_context& loop) = 0;
    // Any thread: ends run() in order; before run() it makes run() return at once.
    virtual void cancel() = 0;
    // Where the update flow announces an update; lives as long as this object.
    virtual UpdateNotice& update_notice() = 0;
    // Any thread: the start's report; none until both ports were tried.
    virtual std::optional<StartReport> start_report() = 0;
};

// Builds the services, on the service thread; throws what building them throws.
using ServiceFactory = std::function<std::shared_ptr<ServiceHost>(const ServiceConfig&)>;

}  // namespace tv::desktop
