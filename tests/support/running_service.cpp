#include "support/running_service.h"

#include <chrono>
#include <exception>
#include <future>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "control/http_server.h"

namespace tv::test {

RunningService::RunningService(ServiceOptions options) {
    ServiceConfig config;
    config.web_port = options.web_port ? options.web_port : free_port();
    config.ingest_port = options.ingest_port ? options.ingest_port : free_port();
    config.settings_dir = options.settings_dir.empty() ? dir.path() : options.settings_dir;
    config.web_dir = options.web_dir;
    config.relay_timing = options.relay_timing;
    service_ = std::make_unique<control::ControlService>(config);
    if (options.setup) options.setup(service_->controller());
    boost::asio::co_spawn(io_, run_server(*service_),
                          boost::asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr e) {
                              if (e) {
                                  try {
                                      std::rethrow_exception(e);
                                  } catch (const std::exception& ex) {
                                      failure_ = ex.what();
                                  }
                              }
                              ended_ = true;
                          }));
    thread_ = std::thread([this] {
        io_.run();
        idle_ = true;
    });
    // Ready once the ingest has tried its port too (it opens just after the web port): tests
    // publish and read the status right away.
    ready_ = wait_for_port(config.web_port, 10.0) && wait_until([this] { return ended_ || ingest_tried(); }, 10.0) &&
             !ended_;
}

RunningService::RunningService(const std::string& settings_dir, const std::string& web_dir, int web_port,
                               int ingest_port)
    : RunningService(ServiceOptions{settings_dir, web_dir, web_port, ingest_port, {}, {}}) {}

RunningService::RunningService(std::function<void(StreamController&)> setup, rtmp::RelayTiming timing)
    : RunningService(ServiceOptions{{}, {}, 0, 0, std::move(timing), std::move(setup)}) {}

RunningService::~RunningService() { shutdown(); }

void RunningService::shutdown() {
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [this] { cancel_.emit(boost::asio::cancellation_type::terminal); });
    // The clean-up ends the run; what its closing connections still have to do gets a moment,
    // and a timer left behind (a renewal's pause) does not hold the test.
    wait_until([this] { return ended_.load() || idle_.load(); }, 60.0);
    if (!wait_until([this] { return idle_.load(); }, 2.0)) io_.stop();
    thread_.join();
}

std::string RunningService::ingest_url(const std::string& key) const {
    return "rtmp://127.0.0.1:" + std::to_string(ingest_port()) + "/live/" + key;
}

void RunningService::call(std::function<boost::asio::awaitable<void>()> op) {
    std::promise<void> done;
    boost::asio::co_spawn(io_, [op]() -> boost::asio::awaitable<void> { co_await op(); },
                          [&](std::exception_ptr e) {
                              if (e) {
                                  try {
                                      std::rethrow_exception(e);
                                  } catch (const std::exception& x) {
                                      ADD_FAILURE() << "operation on the service loop failed: " << x.what();
                                  }
                              }
                              done.set_value();
                          });
    done.get_future().wait();
}

bool RunningService::ingest_tried() {
    auto answer = std::make_shared<std::promise<bool>>();
    auto result = answer->get_future();
    boost::asio::post(io_, [this, answer] {
        const StreamController& c = service_->controller();
        answer->set_value(c._ingest_server->is_running() || c._ingest_error.has_value());
    });
    // A loop that has ended never answers: the caller's deadline decides.
    return result.wait_for(std::chrono::seconds(1)) == std::future_status::ready && result.get();
}

}  // namespace tv::test
