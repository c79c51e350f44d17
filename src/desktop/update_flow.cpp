#include "desktop/update_flow.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "desktop/constants.h"
#include "platform/files.h"
#include "platform/process.h"
#include "update/version.h"
#include "update/update_notice.h"

namespace tv::desktop {
namespace {

// A name no other download uses, beside the final one (one instance runs per user; the clock
// keeps a name left by an earlier run from being reused).
std::string temp_name(const std::string& final_path) {
    static std::atomic<unsigned> counter{0};
    auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return final_path + ".part-" + std::to_string(ticks) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

std::optional<std::string> installer_file_name(std::string_view version) {
    // One to four groups of decimal digits, as the updater names its files.
    if (!update::is_plain_dotted_version(version)) return std::nullopt;
    return "Tarrowvane-Setup-" + std::string(version) + platform::INSTALLER_SUFFIX;
}

UpdateFlow::UpdateFlow(UpdateOps ops, UpdateHooks hooks, const DesktopConfig& config)
    : ops_(std::move(ops)), hooks_(std::move(hooks)), config_(config) {}

void UpdateFlow::check_at_startup() {
    if (ops_.remove_leftovers) ops_.remove_leftovers();
    check_manifest();
    check_recorded_attempt();
}

void UpdateFlow::check_manifest() {
    try {
        auto info = ops_.check();
        if (!info) return;
        if (ops_.can_install && !ops_.can_install()) {
            // The installer could not replace this copy (a folder of the administrator's): the
            // program would quit for an installation that cannot take.
            log::get(LOGGER)->info("Tarrowvane {} is available; this copy's folder cannot be written to, so it "
                                   "is not offered here",
                                   log_safe(info->version, 80));
            return;
        }
        {
            std::lock_guard lock(mutex_);
            offer_ = *info;
        }
        hooks_.announce(std::make_shared<const PendingUpdate>(PendingUpdate{info->version, info->release_notes, false}));
    } catch (...) {
    }
}

void UpdateFlow::check_recorded_attempt() {
    try {
        auto read = config_.file().read();
        if (read.error) return;
        auto it = read.object.find(KEY_LAST_UPDATE_ATTEMPT);
        if (it == read.object.end()) return;
        if (py_truth(*it) && hooks_.has_controller && hooks_.has_controller()) {
            // A text that is not a version ends the step here: it stays for the next start.
            if (!it->is_string()) return;
            std::string last = it->get<std::string>();
            auto recorded = ops_.parse_version(last);
            auto running = ops_.parse_version(ops_.app_version);
            if (recorded > running) {
                hooks_.announce(std::make_shared<const PendingUpdate>(PendingUpdate{last, "", true}));
            } else if (auto name = installer_file_name(last)) {
                // The installation took: its downloaded installer has done its work.
                platform::remove_file(ops_.update_dir() + "/" + *name);
            }
        }
        config_.file().update([](ordered_json& obj) { obj.erase(KEY_LAST_UPDATE_ATTEMPT); });
    } catch (...) {
    }
}

bool UpdateFlow::install() {
    auto offer = this->offer();
    if (!offer) return false;
    bool expected = false;
    if (!installing_.compare_exchange_strong(expected, true)) return true;  // one installation at a time
    try {
        std::thread([self = shared_from_this(), info = *offer] {
            self->download_and_install(info);
        }).detach();
    } catch (...) {
        installing_ = false;
        if (hooks_.show_error) hooks_.show_error(SCRIPT_UNEXPECTED);
    }
    return true;
}

void UpdateFlow::dismiss() {
    {
        std::lock_guard lock(mutex_);
        offer_.reset();
    }
    try {
        hooks_.announce(nullptr);
    } catch (...) {
    }
}

void UpdateFlow::download_and_install(const UpdateOffer& offer) {
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{installing_};
    const char* script = SCRIPT_UNEXPECTED;
    try {
        auto name = installer_file_name(offer.version);
        if (!name) throw std::invalid_argument("version text cannot name a file");
        std::string path = ops_.update_dir() + "/" + *name;
        std::string temp = temp_name(path);
        try {
            ops_.download(offer, temp);
        } catch (...) {
            platform::remove_file(temp);
            switch (ops_.classify(std::current_exception())) {
                case InstallFailure::hash_mismatch: script = SCRIPT_HASH_MISMATCH; break;
                case InstallFailure::download_failed: script = SCRIPT_DOWNLOAD_FAILED; break;
                case InstallFailure::unexpected: script = SCRIPT_UNEXPECTED; break;
            }
            throw;
        }
        try {
            std::filesystem::permissions(std::filesystem::path(std::u8string(temp.begin(), temp.end())),
                                         std::filesystem::perms::owner_all);
            platform::rename_replacing(temp, path);
        } catch (...) {
            platform::remove_file(temp);
            throw;
        }
        config_.save_key(KEY_LAST_UPDATE_ATTEMPT, offer.version);
        if (!ops_.launch(path)) throw std::runtime_error("installer could not be started");
        hooks_.quit();
    } catch (...) {
        try {
            if (hooks_.show_error) hooks_.show_error(script);
        } catch (...) {
        }
    }
}

std::optional<UpdateOffer> UpdateFlow::offer() const {
    std::lock_guard lock(mutex_);
    return offer_;
}

}  // namespace tv::desktop
