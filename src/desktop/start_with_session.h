// The start-with-session feature: the stored choice ("startup_enabled") and the autostart entry
// that the session acts on, kept in step as the desktop shell's operations say.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/json_py.h"
#include "desktop/desktop_config.h"

namespace tv::desktop {

class StartWithSession {
public:
    // Each may throw: the entry's path (no home folder) and the program's own path.
    using PathSource = std::function<std::string()>;

    StartWithSession(const DesktopConfig& config, PathSource entry_path, PathSource target);

    // Start-up: reads the stored choice, then removes an entry that the choice does not ask for.
    // A file that cannot be read leaves the entry alone: the choice is unknown, not "off".
    // Throws settings::SettingsFolderError when the configuration folder cannot be created.
    void load();

    // The page's switch (the tray's item on Windows): stores the choice, then writes or removes
    // the entry. An entry that could not be written is stored as off (the session will not start
    // us), and why is returned for the user; none when the entry is as asked. Only a
    // configuration folder that cannot be created is thrown (before the entry is touched).
    std::optional<std::string> set_startup_enabled(bool enabled);

    // Whether the entry exists, for the clean-up, and whether it exists and the session will run
    // it (the user has not turned it off in the system's own list), for the page's switch; each
    // logs its own error line and answers false when it cannot tell.
    bool entry_exists_for_cleanup() const;
    bool entry_exists_for_page() const;

    // Writes or removes the entry; logs its failures and returns their text (none on success),
    // never throws.
    std::optional<std::string> configure(bool enabled) const;

    // The stored choice as last loaded or set.
    ordered_json stored_choice() const;

private:
    bool entry_exists(const char* error_line, bool starts) const;

    const DesktopConfig& config_;
    PathSource entry_path_;
    PathSource target_;
    mutable std::mutex mutex_;
    ordered_json startup_enabled_ = false;
};

}  // namespace tv::desktop
