// What the GTK and the Windows desktop applications share: the services on a thread of their
// own, the readiness wait, whether the page's port is our own service's, and the quit sequence.
// Each face runs its own event loop on the main thread and hands its event processing in (a
// pump), so that its windows stay responsive while the core waits.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop/service_host.h"

namespace tv {
struct PendingUpdate;
}

namespace tv::desktop {

// Processes the face's pending events, waiting for one at most the given time.
using Pump = std::function<void(std::chrono::milliseconds)>;

class DesktopCore {
public:
    DesktopCore(ServiceConfig config, ServiceFactory services);
    // Joins the service thread when it is still joinable.
    ~DesktopCore();
    DesktopCore(const DesktopCore&) = delete;
    DesktopCore& operator=(const DesktopCore&) = delete;

    const ServiceConfig& config() const { return config_; }
    // "http://127.0.0.1:<port>": the control page's origin.
    const std::string& origin() const { return origin_; }

    // Starts the service thread. `on_stop_request`, when set, runs at Ctrl+C or the console's close
    // (the face quits then). The thread's failures are logged ("Server error: ...") unless quitting.
    void start_services(std::function<void()> on_stop_request);

    // Main thread: waits up to `timeout_s` for the control service to answer, pumping meanwhile.
    // True once our own service answers on the page's port (another program answering there is
    // logged and is false); false at a quit, as soon as the service thread has ended (its port
    // refused: nothing will answer), or when the time is up (logged).
    bool wait_for_own_page(double timeout_s, const Pump& pump);

    // Main thread, once the page answers: waits up to `timeout_s` (pumping) for the services to
    // have tried the ingest port too; why encoders cannot publish, or none.
    std::optional<std::string> wait_for_ingest_problem(double timeout_s, const Pump& pump);

    // Any thread: the quit sequence's core part: marks the quit and cancels the services (their
    // clean-up stops the media path, then the loop). The face ends its own loop.
    void request_quit();
    bool quitting() const { return quitting_.load(); }
    // The service thread has ended (the services stopped or never started).
    bool services_ended() const;
    // Why the services ended on their own (nullptr while they run, after a quit, or when they
    // ended without a failure): the face tells the user.
    std::exception_ptr services_failure() const;

    // Main thread: waits at most `seconds` for the service thread to end, pumping meanwhile.
    bool wait_services_ended(double seconds, const Pump& pump);

    // Main thread, after the face's loop has ended: waits for the service thread (at most the quit
    // wait, pumping). 0 once it has ended and been joined; SERVICES_STILL_RUNNING when it did not
    // end in time: the thread is left running and `keep_alive` is kept for the process's rest.
    int finish(std::shared_ptr<void> keep_alive, const Pump& pump);

    // The update flow's side: the service's pending update (false without services yet).
    bool announce(std::shared_ptr<const PendingUpdate> update);
    bool has_services();

private:
    void run_services(std::function<void()> on_stop_request);
    void record_failure(std::exception_ptr failure);

    const ServiceConfig config_;
    const std::string origin_;
    const ServiceFactory factory_;
    std::atomic<bool> quitting_{false};

    mutable std::mutex services_mutex_;
    std::shared_ptr<ServiceHost> services_;
    std::exception_ptr failure_;  // guarded by services_mutex_
    std::thread thread_;
    std::promise<void> done_;
    std::shared_future<void> ended_ = done_.get_future().share();
};

}  // namespace tv::desktop
