#include "desktop/desktop_config.h"

#include "common/log.h"
#include "desktop/constants.h"

namespace tv::desktop {

DesktopConfig::DesktopConfig(std::string dir) : file_(std::make_shared<settings::SettingsFile>(std::move(dir))) {}

DesktopConfig::StartupSetting DesktopConfig::load_startup_setting() const {
    StartupSetting result;
    file_->path();  // a folder that cannot be created ends the start, as it should
    auto read = file_->read();
    if (read.error) {
        log::get(LOGGER)->error("Failed to load config: {}", *read.error);
        result.readable = false;
        return result;
    }
    auto it = read.object.find(KEY_STARTUP_ENABLED);
    if (it != read.object.end()) result.value = *it;
    return result;
}

void DesktopConfig::save_key(const std::string& key, const ordered_json& value) const {
    file_->path();  // folder failure reaches the caller
    // A present file we cannot read is left alone: the key is not worth someone else's keys.
    auto read = file_->read();
    if (read.error) {
        log::get(LOGGER)->error("Failed to save config key {}: {}", key, *read.error);
        return;
    }
    try {
        file_->update([&](ordered_json& obj) { obj[key] = value; });
    } catch (const settings::SettingsFolderError&) {
        throw;
    } catch (const std::exception& e) {
        log::get(LOGGER)->error("Failed to save config key {}: {}", key, e.what());
    }
}

}  // namespace tv::desktop
