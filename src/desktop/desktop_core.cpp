#include "desktop/desktop_core.h"

#include <cmath>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "common/error_text.h"
#include "common/log.h"
#include "common/service_loop.h"
#include "desktop/bridge.h"
#include "desktop/constants.h"
#include "desktop/desktop_entry.h"
#include "desktop/own_listener.h"
#include "desktop/ready_probe.h"
#include "platform/stop_requests.h"

namespace tv::desktop {
namespace {

constexpr std::chrono::milliseconds PUMP_SLICE{50};

// Pumps until `done` or `seconds` have passed; true when done.
template <class Done>
bool pump_until(double seconds, const Pump& pump, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                  std::chrono::duration<double>(seconds));
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pump(PUMP_SLICE);
    }
    return true;
}

void warn_not_ready(double timeout) {
    if (timeout == std::floor(timeout)) {
        log::get(LOGGER)->warn("Server did not become ready within {} seconds", static_cast<long long>(timeout));
    } else {
        log::get(LOGGER)->warn("Server did not become ready within {} seconds", timeout);
    }
}

}  // namespace

DesktopCore::DesktopCore(ServiceConfig config, ServiceFactory services)
    : config_(std::move(config)), origin_(service_origin(config_.web_port)), factory_(std::move(services)) {}

DesktopCore::~DesktopCore() {
    if (thread_.joinable()) thread_.join();
}

void DesktopCore::start_services(std::function<void()> on_stop_request) {
    thread_ = std::thread([this, on_stop = std::move(on_stop_request)] { run_services(on_stop); });
}

void DesktopCore::run_services(std::function<void()> on_stop_request) {
    struct Done {
        std::promise<void>& done;
        ~Done() { done.set_value(); }
    } done{done_};
    try {
        // Held together, the loop and the services go in their safe order whoever drops them
        // last (a thread that asked them to stop may hold them a little longer).
        auto both = std::make_shared<LoopAndServices<std::shared_ptr<ServiceHost>>>();
        both->services = factory_(config_);
        boost::asio::io_context& loop = both->loop;
        const std::shared_ptr<ServiceHost> services(both, both->services.get());
        {
            std::lock_guard lock(services_mutex_);
            services_ = services;
        }
        // A quit that came before the services existed finds nothing to cancel: end here.
        if (quitting_) return;
        std::optional<platform::StopRequests> stop_requests;
        if (on_stop_request) stop_requests.emplace(loop, std::move(on_stop_request));
        services->run(loop);
    } catch (const std::exception& e) {
        // The services failed, or the loop or the service could not be built.
        if (!quitting_) {
            log::get(LOGGER)->error("Server error: {}", error_text(e));
            record_failure(std::current_exception());
        }
    } catch (...) {
        if (!quitting_) {
            log::get(LOGGER)->error("Server error: unknown error");
            record_failure(std::current_exception());
        }
    }
}

void DesktopCore::record_failure(std::exception_ptr failure) {
    std::lock_guard lock(services_mutex_);
    failure_ = std::move(failure);
}

std::exception_ptr DesktopCore::services_failure() const {
    std::lock_guard lock(services_mutex_);
    return failure_;
}

bool DesktopCore::wait_for_own_page(double timeout_s, const Pump& pump) {
    // The probes run on a thread of their own (each may wait up to a second for a reply), so the
    // main thread keeps handling its events and a quit is noticed at once.
    struct Probing {
        std::atomic<bool> stop{false};
        std::atomic<bool> done{false};
        std::atomic<bool> ready{false};
    };
    auto probing = std::make_shared<Probing>();
    const int port = config_.web_port;
    std::thread prober([probing, port, timeout_s] {
        try {
            const auto start = std::chrono::steady_clock::now();
            while (!probing->stop &&
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < timeout_s) {
                if (probe_status(port, READY_PROBE_TIMEOUT_S) == 200) {
                    probing->ready = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::duration<double>(READY_POLL_INTERVAL_S));
            }
        } catch (...) {
        }
        probing->done = true;
    });
    // A service thread that has ended (its web port refused) will never answer: stop at once
    // rather than at the end of the wait, so its failure is shown without delay.
    bool ended = false;
    while (!probing->done) {
        if (quitting_ || (!probing->ready && services_ended())) {
            ended = !quitting_;
            probing->stop = true;
        }
        pump(PUMP_SLICE);
    }
    prober.join();
    if (quitting_) return false;
    if (ended && !probing->ready) {
        log::get(LOGGER)->warn("Server ended before it became ready");
        return false;
    }
    if (!probing->ready) {
        warn_not_ready(timeout_s);
        return false;
    }
    // Another program answering on our port must not be shown as our page: ours listens there,
    // and its thread has not ended (a port taken by another program ends it at once).
    const bool own = process_listens_on(port) &&
                     !pump_until(0.2, pump, [this] { return services_ended(); });
    if (!own) log::get(LOGGER)->error("Port {} answers, but not from this program's service", port);
    return own;
}

std::optional<std::string> DesktopCore::wait_for_ingest_problem(double timeout_s, const Pump& pump) {
    std::optional<StartReport> report;
    pump_until(timeout_s, pump, [&] {
        std::shared_ptr<ServiceHost> services;
        {
            std::lock_guard lock(services_mutex_);
            services = services_;
        }
        if (services) report = services->start_report();
        return report || quitting_ || services_ended();
    });
    if (!report || quitting_) return std::nullopt;
    return report->ingest_error;
}

void DesktopCore::request_quit() {
    quitting_ = true;
    std::shared_ptr<ServiceHost> services;
    {
        std::lock_guard lock(services_mutex_);
        services = services_;
    }
    if (services) services->cancel();
}

bool DesktopCore::services_ended() const {
    return ended_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool DesktopCore::wait_services_ended(double seconds, const Pump& pump) {
    return pump_until(seconds, pump, [this] { return services_ended(); });
}

int DesktopCore::finish(std::shared_ptr<void> keep_alive, const Pump& pump) {
    if (!thread_.joinable()) return 0;
    if (wait_services_ended(QUIT_WAIT_S, pump)) {
        thread_.join();
        return 0;
    }
    log::get(LOGGER)->warn("Services did not stop within {} seconds", static_cast<int>(QUIT_WAIT_S));
    thread_.detach();
    // The thread still uses this object: keep it for the rest of the process.
    new std::shared_ptr<void>(std::move(keep_alive));
    return SERVICES_STILL_RUNNING;
}

bool DesktopCore::announce(std::shared_ptr<const PendingUpdate> update) {
    std::shared_ptr<ServiceHost> services;
    {
        std::lock_guard lock(services_mutex_);
        services = services_;
    }
    if (!services) return false;
    services->update_notice().announce(std::move(update));
    return true;
}

bool DesktopCore::has_services() {
    std::lock_guard lock(services_mutex_);
    return services_ != nullptr;
}

}  // namespace tv::desktop
