// Program entry: silent mode at load, the command line, the single-instance lock, logging, then
// the desktop application or, without one, the headless service.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/args.h"
#include "app/entry.h"
#include "app/instance_lock.h"
#include "common/error_text.h"
#include "common/log.h"
#include "platform/descriptors.h"
#include "platform/notice.h"

#if defined(TV_DESKTOP_ENABLED) && __has_include("desktop/desktop_entry.h")
#include "desktop/desktop_entry.h"
#define TV_HAVE_DESKTOP 1
#endif

namespace {

#ifdef TARROWVANE_SHIPPED
constexpr bool SILENT_MODE = true;
#else
constexpr bool SILENT_MODE = false;
#endif

// Silent mode is decided when the program loads, before anything can log.
[[gnu::constructor(101)]] void decide_silent_mode() {
    if (SILENT_MODE) tv::log::set_silent(true);
}

// Why the program cannot start (a folder it cannot create, a port refused, a bad setting): on
// standard error, and where nothing reads that (the shipped program has no console and logs
// nothing) in a message box too.
void report_start_failure(const std::string& reason) {
    std::cerr << "tarrowvane: " << reason << std::endl;
    if (SILENT_MODE) tv::platform::show_error_box("Tarrowvane", "Tarrowvane could not start.\n\n" + reason);
}

#ifdef TV_HAVE_DESKTOP

// The program's services as the desktop shell runs them.
class ShellServices final : public tv::desktop::ServiceHost {
public:
    explicit ShellServices(const tv::ServiceConfig& config) : services_(config) {}
    void run(boost::asio::io_context& loop) override {
        services_.run(loop, [this](const tv::ServerStarted& started) {
            std::lock_guard lock(mutex_);
            report_ = tv::desktop::StartReport{started.ingest_error};
        });
    }
    void cancel() override { services_.cancel(); }
    tv::UpdateNotice& update_notice() override { return services_.service(); }
    std::optional<tv::desktop::StartReport> start_report() override {
        std::lock_guard lock(mutex_);
        return report_;
    }

private:
    tv::app::Services services_;
    std::mutex mutex_;
    std::optional<tv::desktop::StartReport> report_;
};

std::shared_ptr<tv::desktop::ServiceHost> shell_services(const tv::ServiceConfig& config) {
    return std::make_shared<ShellServices>(config);
}
#endif

int run(const tv::app::Options& options) {
    if (!SILENT_MODE) tv::log::set_level(spdlog::level::info);
    const tv::ServiceConfig config = tv::app::service_config();
    // A start refused while this instance runs names this instance's page.
    tv::app::publish_web_port(config.web_port);
#ifdef TV_HAVE_DESKTOP
    const int status = tv::desktop::run_desktop(config, options.minimized, shell_services);
    if (status == tv::desktop::SERVICES_STILL_RUNNING) {
        // Static objects must not be torn down under the still-running service thread.
        tv::app::release_single_instance_lock();
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
        std::cout.flush();
        std::_Exit(0);
    }
    if (status != tv::desktop::NO_DISPLAY) return status;
#else
    (void)options;
#endif
    std::cout << tv::app::NO_WEBVIEW_LINE << std::endl;
    tv::app::run_server_only(config);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Local peers holding many connections must meet our own caps, not the default 1,024 limit.
    tv::platform::raise_descriptor_limit();
    // The command line first: "--help" answers whether or not another instance runs.
    tv::app::Options options;
    try {
        options = tv::app::parse_args(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const tv::app::ArgsExit& e) {
        return e.status;
    }
    tv::platform::LockAttempt lock;
    try {
        lock = tv::app::acquire_single_instance_lock();
    } catch (const std::exception& e) {
        report_start_failure(tv::error_text(e));
        return 1;
    }
    if (lock.outcome == tv::platform::LockAttempt::failed) {
        // Nothing else runs: the user must learn what is wrong with the file, not look for a copy.
        report_start_failure(lock.reason);
        return 1;
    }
    if (lock.outcome == tv::platform::LockAttempt::held_elsewhere) {
        if (!SILENT_MODE) std::cout << "Tarrowvane is already running. Only one instance is allowed." << std::endl;
        const std::optional<int> page_port = tv::app::running_web_port();
#ifdef TV_HAVE_DESKTOP
        if (!tv::desktop::show_already_running_dialog(page_port))
#endif
            tv::app::show_already_running_message(page_port);
        return 0;
    }

    int status = 0;
    try {
        status = run(options);
    } catch (const std::exception& e) {
        report_start_failure(tv::error_text(e));
        status = 1;
    } catch (...) {
        report_start_failure("unexpected failure");
        status = 1;
    }
    tv::app::release_single_instance_lock();
    return status;
}
