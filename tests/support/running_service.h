// The program's service on a thread of its own, as the program runs it: run_server on a loop of
// its own, ended by cancellation. Tests reach the service and its media path on that loop.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "control/control_service.h"
#include "routing/stream_controller.h"
#include "support/support.h"

namespace tv::test {

struct ServiceOptions {
    std::string settings_dir;  // empty: the harness's own folder
    std::string web_dir;       // empty: the default search
    int web_port = 0;          // 0: a free port
    int ingest_port = 0;       // 0: a free port
    rtmp::RelayTiming relay_timing;
    // Runs on the media path before the service starts (its destination, its delay).
    std::function<void(StreamController&)> setup;
};

class RunningService {
public:
    explicit RunningService(ServiceOptions options = {});
    // With its settings and pages where given, on the given ports (0: free ones).
    RunningService(const std::string& settings_dir, const std::string& web_dir, int web_port = 0, int ingest_port = 0);
    // With its settings in its own folder, the media path set up by `setup` and tuned by `timing`.
    explicit RunningService(std::function<void(StreamController&)> setup, rtmp::RelayTiming timing = {});
    ~RunningService();
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    // Cancels the run (its clean-up stops the media path, then the HTTP server) and joins.
    void shutdown();

    // Both ports listen (or the ingest's failure is recorded) and the run goes on.
    bool ready() const { return ready_; }
    // The run's failure text once it has ended.
    const std::string& failure() const { return failure_; }
    int web_port() const { return service_->config_.web_port; }
    int ingest_port() const { return service_->config_.ingest_port; }
    // Where an encoder publishes with `key`.
    std::string ingest_url(const std::string& key) const;
    control::ControlService& service() { return *service_; }
    StreamController& controller() { return service_->controller(); }

    // Runs `fn` on the service loop and returns its result.
    template <class F>
    auto on_loop(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        std::promise<R> done;
        boost::asio::post(io_, [&] {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    done.set_value();
                } else {
                    done.set_value(fn());
                }
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        return done.get_future().get();
    }
    // Runs `op` on the service loop to its end; its failure fails the test.
    void call(std::function<boost::asio::awaitable<void>()> op);
    // Polls `pred` on the service loop until it holds or `timeout_s` passes.
    template <class P>
    bool wait_on_loop(P pred, double timeout_s) {
        return wait_until([&] { return on_loop(pred); }, timeout_s);
    }

    // The harness's own folder (the settings file lives there unless told otherwise).
    TempDir dir;

private:
    // Whether the start's ingest attempt has ended (listening, or its failure recorded).
    bool ingest_tried();

    // The service outlives the loop: work left on the loop is destroyed first.
    std::unique_ptr<control::ControlService> service_;
    boost::asio::io_context io_;
    boost::asio::cancellation_signal cancel_;
    std::thread thread_;
    bool ready_ = false;
    std::atomic<bool> ended_{false};  // the run has completed (failed, or cancelled)
    std::atomic<bool> idle_{false};   // the loop has run out of work
    std::string failure_;
};

}  // namespace tv::test
