#include "desktop/start_with_session.h"

#include <system_error>

#include "common/log.h"
#include "desktop/autostart.h"
#include "desktop/constants.h"

namespace tv::desktop {

StartWithSession::StartWithSession(const DesktopConfig& config, PathSource entry_path, PathSource target)
    : config_(config), entry_path_(std::move(entry_path)), target_(std::move(target)) {}

void StartWithSession::load() {
    auto setting = config_.load_startup_setting();
    {
        std::lock_guard lock(mutex_);
        startup_enabled_ = setting.value;
    }
    if (setting.enabled() || !setting.readable) return;
    if (entry_exists_for_cleanup()) {
        log::get(LOGGER)->info("Cleaning up stale startup shortcut");
        configure(false);
    }
}

std::optional<std::string> StartWithSession::set_startup_enabled(bool enabled) {
    {
        std::lock_guard lock(mutex_);
        startup_enabled_ = enabled;
    }
    config_.save_key(KEY_STARTUP_ENABLED, enabled);
    auto failure = configure(enabled);
    if (failure && enabled) {
        // No entry: the session will not start us, and the setting must not say it will. (An
        // entry that could not be removed stays off: the next start's clean-up tries again.)
        {
            std::lock_guard lock(mutex_);
            startup_enabled_ = false;
        }
        config_.save_key(KEY_STARTUP_ENABLED, false);
    }
    return failure;
}

bool StartWithSession::entry_exists(const char* error_line, bool starts) const {
    try {
        AutostartEntry entry(entry_path_(), "");
        return entry.exists() && !(starts && entry.disabled_by_user());
    } catch (const std::exception& e) {
        log::get(LOGGER)->error(fmt::runtime(error_line), e.what());
        return false;
    }
}

bool StartWithSession::entry_exists_for_cleanup() const {
    return entry_exists("Failed to check startup shortcut: {}", false);
}

bool StartWithSession::entry_exists_for_page() const { return entry_exists("Startup check failed: {}", true); }

std::optional<std::string> StartWithSession::configure(bool enabled) const {
    auto logger = log::get(LOGGER);
    try {
        std::string path = entry_path_();
        if (enabled) {
            AutostartEntry entry(path, target_());
            try {
                entry.write();
            } catch (const std::system_error& e) {
                logger->error("Failed to create startup shortcut: {}", e.what());
                return e.what();
            }
            logger->info("Startup shortcut created: {}", path);
        } else {
            AutostartEntry entry(path, "");
            try {
                if (entry.remove()) logger->info("Startup shortcut removed");
            } catch (const std::system_error& e) {
                logger->warn("Could not remove startup shortcut: {}", e.what());
                logger->warn("Please manually delete: {}", path);
                return e.what();
            }
        }
    } catch (const std::exception& e) {
        logger->error("Startup folder configuration error: {}", e.what());
        return e.what();
    }
    return std::nullopt;
}

ordered_json StartWithSession::stored_choice() const {
    std::lock_guard lock(mutex_);
    return startup_enabled_;
}

}  // namespace tv::desktop
