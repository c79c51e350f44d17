#include "http_body_driver.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <tuple>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.h"
#include "settings/settings_file.h"
#include "control/web_app.h"
#include "control/control_service.h"

namespace tv::fuzz {

namespace {

const char* const ROUTES[HttpBodyDriver::ROUTE_COUNT] = {
    "/api/set_delay",   "/api/twitch_server",     "/api/stream_key", "/api/forward_target",
    "/api/stream_keys", "/api/overlay_settings", "/api/onboarding"};

// Where the private settings folder goes: every request writes and syncs the settings file, and
// on a disk the sync, not the code, would set the pace; in memory it costs nothing.
std::filesystem::path private_folder_base() {
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    if (std::filesystem::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0) return shm;
    return std::filesystem::temp_directory_path();
}

}  // namespace

struct HttpBodyDriver::Impl {
    std::string dir;
    std::string settings_dir;
    std::string settings_path;
    // The settings folder, open: the check after every request looks the file up in it, not
    // along the whole path (the lookup costs more than the rest of a refused request's check).
    int settings_dir_fd = -1;
    std::string host;  // the Host header every request sends
    std::unique_ptr<control::ControlService> service;
    std::unique_ptr<settings::SettingsFile> reader;  // the check's own reader of the file
    // One loop for every request: made afresh, it would cost more than most requests.
    boost::asio::io_context io;
    // The settings file as it last read back without an error: (inode, size, change time).
    std::optional<std::tuple<ino_t, off_t, int64_t>> readable;
};

HttpBodyDriver::HttpBodyDriver() : impl_(std::make_unique<Impl>()) {
    log::set_silent(true);
    std::string tmpl = (private_folder_base() / "tv-fuzz-http-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    impl_->dir = tmpl;
    std::filesystem::create_directories(impl_->dir + "/web");
    ServiceConfig config;
    config.settings_dir = impl_->dir + "/settings";
    config.web_dir = impl_->dir + "/web";
    impl_->service = std::make_unique<control::ControlService>(config);
    impl_->host = "127.0.0.1:" + std::to_string(impl_->service->web_port);
    impl_->settings_dir = config.settings_dir;
    impl_->settings_path = config.settings_dir + "/" + settings::SettingsFile::FILE_NAME;
    impl_->reader = std::make_unique<settings::SettingsFile>(config.settings_dir, config.settings_dir);
}

HttpBodyDriver::~HttpBodyDriver() {
    if (impl_->settings_dir_fd >= 0) ::close(impl_->settings_dir_fd);
    std::error_code ignored;
    std::filesystem::remove_all(impl_->dir, ignored);
}

int HttpBodyDriver::post(size_t route, std::string body) {
    control::HttpRequest request;
    request.method = "POST";
    request.target = ROUTES[route % ROUTE_COUNT];
    request.headers.emplace_back("host", impl_->host);
    request.body = std::move(body);

    boost::asio::io_context& io = impl_->io;
    io.restart();
    auto guard = boost::asio::make_work_guard(io);  // the settings write finishes on a worker
    int status = 0;
    boost::asio::co_spawn(io, impl_->service->web_app().handle(std::move(request)),
                          [&](std::exception_ptr e, control::HttpResponse response) {
                              if (e) std::abort();  // handle() never throws
                              status = response.status;
                              io.stop();
                          });
    // One run for the whole request: each run keeps its own cache of coroutine frames, so a
    // run per step would allocate every frame afresh.
    io.run();
    return status;
}

bool HttpBodyDriver::settings_readable() const {
    // Most requests write nothing, and a write always replaces the file with a new one (a new
    // inode, made while the old one still exists): a file that read back before still does.
    struct stat st {};
    std::optional<std::tuple<ino_t, off_t, int64_t>> now;
    if (impl_->settings_dir_fd < 0)
        impl_->settings_dir_fd = ::open(impl_->settings_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int found = impl_->settings_dir_fd >= 0
                          ? ::fstatat(impl_->settings_dir_fd, settings::SettingsFile::FILE_NAME, &st, 0)
                          : ::stat(impl_->settings_path.c_str(), &st);
    if (found == 0)
        now.emplace(st.st_ino, st.st_size, int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec);
    if (now && now == impl_->readable) return true;
    if (impl_->reader->read().error) return false;
    impl_->readable = now;
    return true;
}

}  // namespace tv::fuzz
