// Offering and installing updates from the desktop shell: the start-up check (a newer published
// version, or an earlier installation that did not take), and the installation the page asks for
// (download, verify, record, launch, quit). The updater's operations are handed in, so the flow
// is tested with fakes and wired to the real updater in one place.
#pragma once

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/desktop_config.h"

namespace tv {
struct PendingUpdate;
}

namespace tv::desktop {

// A newer version found in the manifest (the updater's UpdateInfo, as the flow keeps it).
struct UpdateOffer {
    std::string version;
    std::string installer_url;
    std::string sha256;
    std::string release_notes;
};

enum class InstallFailure { hash_mismatch, download_failed, unexpected };

// The updater's side of the flow.
struct UpdateOps {
    std::string app_version;
    // Manifest check against `app_version`: a newer version or nullopt; may throw.
    std::function<std::optional<UpdateOffer>()> check;
    // Version triple; throws for a text that is not a version.
    std::function<std::array<long long, 3>(const std::string&)> parse_version;
    // The update folder, created.
    std::function<std::string()> update_dir;
    // Fetches the offer's installer to `path` and verifies its digest; throws on any failure
    // (the file is then gone).
    std::function<void(const UpdateOffer&, const std::string& path)> download;
    // Which message a failure of the download deserves.
    std::function<InstallFailure(std::exception_ptr)> classify;
    // Starts the installer without waiting; false when it cannot be started.
    std::function<bool(const std::string& path)> launch;
    // Optional. Whether an installation can replace this copy where it lives (its folder takes
    // new files); an update is offered only then. Unset: always.
    std::function<bool()> can_install;
    // Optional. Removes what downloads cut short by an earlier run left in the update folder;
    // never throws.
    std::function<void()> remove_leftovers;
};

// The window's side of the flow.
struct UpdateHooks {
    // Replaces the service's pending update (nullptr clears it); false when there are no
    // services yet.
    std::function<bool(std::shared_ptr<const PendingUpdate>)> announce;
    // Whether the services exist yet (a recorded attempt is judged only then).
    std::function<bool()> has_controller;
    // Evaluates a fixed script in the page, when a window exists.
    std::function<void(const char* script)> show_error;
    // The quit sequence.
    std::function<void()> quit;
};

// The hooks of a desktop application: they reach it only while it exists (the update threads
// may outlive it). `App` has announce, has_services, show_update_error and exit_app, and
// befriends this function where they are private.
template <class App>
UpdateHooks weak_update_hooks(std::weak_ptr<App> weak) {
    UpdateHooks hooks;
    hooks.announce = [weak](std::shared_ptr<const PendingUpdate> u) {
        auto app = weak.lock();
        return app && app->announce(std::move(u));
    };
    hooks.has_controller = [weak] {
        auto app = weak.lock();
        return app && app->has_services();
    };
    hooks.show_error = [weak](const char* script) {
        if (auto app = weak.lock()) app->show_update_error(script);
    };
    hooks.quit = [weak] {
        if (auto app = weak.lock()) app->exit_app();
    };
    return hooks;
}

// The installer's file name for `version`, or nullopt when the text is not a plain dotted
// version (one to four groups of decimal digits): remote text never names a path of its own.
std::optional<std::string> installer_file_name(std::string_view version);

class UpdateFlow : public std::enable_shared_from_this<UpdateFlow> {
public:
    UpdateFlow(UpdateOps ops, UpdateHooks hooks, const DesktopConfig& config);

    // The start-up check, run once on its own thread: the leftovers of cut-short downloads go
    // (no download can run yet: none starts before an offer), then the manifest step, then the
    // recorded attempt (an attempt that took removes its downloaded installer). Each step ends
    // silently on its own failure; nothing is logged. A newer version that this copy cannot
    // install (see UpdateOps::can_install) is logged and not offered.
    void check_at_startup();
    void check_manifest();
    void check_recorded_attempt();

    // The page accepts: starts one download-and-install thread for the offer found at start-up.
    // True when an installation runs (this one, or one already under way) or its failure has
    // been shown; false when there is no offer to install (none found at start-up, or
    // dismissed), which the page must then say itself.
    bool install();
    // The page postpones: the offer is forgotten until the next start.
    void dismiss();

    // The body of the download-and-install thread (synchronous; tests call it directly).
    void download_and_install(const UpdateOffer& offer);

    std::optional<UpdateOffer> offer() const;
    bool installing() const { return installing_.load(); }

private:
    UpdateOps ops_;
    UpdateHooks hooks_;
    const DesktopConfig config_;  // a copy: the install thread may outlive the application
    mutable std::mutex mutex_;
    std::optional<UpdateOffer> offer_;
    std::atomic<bool> installing_{false};
};

}  // namespace tv::desktop
