// The desktop shell's two keys in the shared configuration file: "startup_enabled" and
// "last_update_attempt". Every other key belongs to someone else and is kept as it is.
#pragma once

#include <memory>
#include <string>

#include "common/json_py.h"
#include "settings/settings_file.h"

namespace tv::desktop {

class DesktopConfig {
public:
    // `dir` is the configuration folder (empty: the user's, $XDG_CONFIG_HOME/Tarrowvane).
    explicit DesktopConfig(std::string dir = {});

    // What the start-up read of "startup_enabled" found.
    struct StartupSetting {
        // False when a present file could not be read: the setting is then unknown, not off.
        bool readable = true;
        // The stored value as it is (judged by its truth value); false when absent or unreadable.
        ordered_json value = false;
        bool enabled() const { return py_truth(value); }
    };

    // Reads the stored start-with-session setting. An unreadable file logs
    // "Failed to load config: {e}" and reports `unreadable`. A folder that cannot be created
    // throws settings::SettingsFolderError.
    StartupSetting load_startup_setting() const;

    // Stores one key, keeping every other key and its place. A present file that cannot be read
    // or a failed write logs "Failed to save config key {key}: {e}" and leaves the file as it was.
    // Only a folder that cannot be created is thrown (settings::SettingsFolderError).
    void save_key(const std::string& key, const ordered_json& value) const;

    // The configuration file's path; creates the folder.
    std::string path() const { return file_->path(); }
    settings::SettingsFile& file() const { return *file_; }

private:
    std::shared_ptr<settings::SettingsFile> file_;
};

}  // namespace tv::desktop
