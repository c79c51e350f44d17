// The control service running on a thread of its own, as the program runs it, with its own
// settings and page folders and free ports.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "app/entry.h"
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
        services_ = std::make_unique<app::Services>(config);
        thread_ = std::thread([this] {
            try {
                services_->run(io_);
            } catch (const std::exception& e) {
                failure_ = e.what();
            }
        });
        ready_ = wait_for_port(web_port, 10.0);
    }

    ~RunningService() { shutdown(); }

    // Ends the run through its clean-up and joins the thread.
    void shutdown() {
        if (!thread_.joinable()) return;
        services_->cancel();
        thread_.join();
    }

    bool ready() const { return ready_; }
    int web_port() const { return services_->controller().config_.web_port; }
    int ingest_port() const { return services_->controller().config_.ingest_port; }
    StreamController& controller() { return services_->controller(); }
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
    std::unique_ptr<app::Services> services_;
    boost::asio::io_context io_;
    std::thread thread_;
    bool ready_ = false;
    std::string failure_;
};

}  // namespace tv::test
