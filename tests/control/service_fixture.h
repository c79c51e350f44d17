// The control service running on a thread of its own, as the program runs it (run_server on a
// loop, cancelled to end), with its own settings and page folders and free ports.
#pragma once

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
        controller_ = std::make_unique<StreamController>(config);
        boost::asio::co_spawn(io_, run_server(*controller_),
                              boost::asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr e) {
                                  if (!e) return;
                                  try {
                                      std::rethrow_exception(e);
                                  } catch (const std::exception& ex) {
                                      failure_ = ex.what();
                                  }
                              }));
        thread_ = std::thread([this] { io_.run(); });
        ready_ = wait_for_port(web_port, 10.0);
    }

    ~RunningService() { shutdown(); }

    // Cancels the run (its clean-up stops the controller and the HTTP server) and joins.
    void shutdown() {
        if (!thread_.joinable()) return;
        boost::asio::post(io_, [this] { cancel_.emit(boost::asio::cancellation_type::terminal); });
        thread_.join();
    }

    bool ready() const { return ready_; }
    int web_port() const { return controller_->config_.web_port; }
    int ingest_port() const { return controller_->config_.ingest_port; }
    StreamController& controller() { return *controller_; }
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
    // The controller outlives the loop: work left on the loop is destroyed first.
    std::unique_ptr<StreamController> controller_;
    boost::asio::io_context io_;
    boost::asio::cancellation_signal cancel_;
    std::thread thread_;
    bool ready_ = false;
    std::string failure_;
};

}  // namespace tv::test
