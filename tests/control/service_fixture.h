// The control service running on a thread of its own, as the program runs it (run_server on a
// loop, cancelled to end), with its own settings and page folders and free ports.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "control/http_server.h"
#include "control/control_service.h"
#include "routing/stream_controller.h"
#include "support/support.h"

namespace tv::test {

class RunningService {
public:
    RunningService(const std::string& settings_dir, const std::string& web_dir, int web_port = free_port(),
                   int ingest_port = free_port()) {
        ServiceConfig config;
        config.web_port = web_port;
        config.ingest_port = ingest_port;
        config.settings_dir = settings_dir;
        config.web_dir = web_dir;
        service_ = std::make_unique<control::ControlService>(config);
        boost::asio::co_spawn(io_, run_server(*service_),
                              boost::asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr e) {
                                  ended_ = true;
                                  if (!e) return;
                                  try {
                                      std::rethrow_exception(e);
                                  } catch (const std::exception& ex) {
                                      failure_ = ex.what();
                                  }
                              }));
        thread_ = std::thread([this] { io_.run(); });
        // Ready once the ingest has tried its port too (it opens just after the web port):
        // tests publish and read the status right away.
        ready_ = wait_for_port(web_port, 10.0) && wait_until([this] { return ended_ || ingest_tried(); }, 10.0) &&
                 !ended_;
    }

    ~RunningService() { shutdown(); }

    // Cancels the run (its clean-up stops the controller and the HTTP server) and joins.
    void shutdown() {
        if (!thread_.joinable()) return;
        boost::asio::post(io_, [this] { cancel_.emit(boost::asio::cancellation_type::terminal); });
        thread_.join();
    }

    bool ready() const { return ready_; }
    int web_port() const { return service_->config_.web_port; }
    int ingest_port() const { return service_->config_.ingest_port; }
    control::ControlService& service() { return *service_; }
    StreamController& controller() { return service_->controller(); }
    // The run's failure text once the thread has ended.
    const std::string& failure() const { return failure_; }

    // Runs `fn` on the service loop and returns its result.
    template <class F>
    auto on_loop(F fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        boost::asio::post(io_, [&task] { task(); });
        return result.get();
    }

private:
    // Whether the start's ingest attempt has ended (listening, or its failure recorded).
    bool ingest_tried() {
        auto answer = std::make_shared<std::promise<bool>>();
        auto result = answer->get_future();
        boost::asio::post(io_, [this, answer] {
            const StreamController& c = service_->controller();
            answer->set_value(c._ingest_server->is_running() || c._ingest_error.has_value());
        });
        // A loop that has ended never answers: the caller's deadline decides.
        return result.wait_for(std::chrono::seconds(1)) == std::future_status::ready && result.get();
    }

    // The service outlives the loop: work left on the loop is destroyed first.
    std::unique_ptr<control::ControlService> service_;
    boost::asio::io_context io_;
    boost::asio::cancellation_signal cancel_;
    std::thread thread_;
    bool ready_ = false;
    std::atomic<bool> ended_{false};  // the run has completed (failed, or cancelled)
    std::string failure_;
};

}  // namespace tv::test
