#include "http_body_driver.h"

#include <cstdlib>
#include <exception>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.h"
#include "settings/settings_file.h"
#include "control/web_app.h"
#include "routing/stream_controller.h"

namespace tv::fuzz {

namespace {

const char* const ROUTES[HttpBodyDriver::ROUTE_COUNT] = {
    "/api/set_delay",   "/api/twitch_server",     "/api/stream_key", "/api/forward_target",
    "/api/stream_keys", "/api/overlay_settings", "/api/onboarding"};

}  // namespace

struct HttpBodyDriver::Impl {
    std::string dir;
    std::unique_ptr<StreamController> controller;
};

HttpBodyDriver::HttpBodyDriver() : impl_(std::make_unique<Impl>()) {
    log::set_silent(true);
    std::string tmpl = (std::filesystem::temp_directory_path() / "tv-fuzz-http-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    impl_->dir = tmpl;
    std::filesystem::create_directories(impl_->dir + "/web");
    ServiceConfig config;
    config.settings_dir = impl_->dir + "/settings";
    config.web_dir = impl_->dir + "/web";
    impl_->controller = std::make_unique<StreamController>(config);
}

HttpBodyDriver::~HttpBodyDriver() {
    std::error_code ignored;
    std::filesystem::remove_all(impl_->dir, ignored);
}

int HttpBodyDriver::post(size_t route, const std::string& body) {
    control::HttpRequest request;
    request.method = "POST";
    request.target = ROUTES[route % ROUTE_COUNT];
    request.headers.emplace_back("host", "127.0.0.1:" + std::to_string(impl_->controller->web_port));
    request.body = body;

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);  // the settings write finishes on a worker
    bool done = false;
    int status = 0;
    boost::asio::co_spawn(io, impl_->controller->_web_app->handle(std::move(request)),
                          [&](std::exception_ptr e, control::HttpResponse response) {
                              if (e) std::abort();  // handle() never throws
                              status = response.status;
                              done = true;
                          });
    while (!done) io.run_one();
    return status;
}

bool HttpBodyDriver::settings_readable() const {
    return !settings::SettingsFile(impl_->dir + "/settings").read().error.has_value();
}

}  // namespace tv::fuzz
