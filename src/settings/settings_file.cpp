#include "settings/settings_file.h"

#include <map>
#include <mutex>
#include <system_error>

#include "common/json_read.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/app_paths.h"
#include "platform/files.h"

namespace tv::settings {
namespace {

// One lock per settings file for the whole process, whichever object (controller, desktop
// shell) writes it.
std::mutex& file_lock(const std::string& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> registry;
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[path];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// Reads the file's bytes; nullopt when it does not exist. Throws SettingsError with the reason
// when it exists but cannot be read.
std::optional<std::string> read_bytes(const std::string& path) {
    try {
        return platform::read_file(path, SettingsFile::MAX_FILE_SIZE);
    } catch (const platform::FileError& e) {
        throw SettingsError(e.what());
    }
}

// Parses the content as one JSON object; throws SettingsError saying where and why it is not,
// never quoting it (the file holds keys).
ordered_json parse_object(const std::string& text) {
    if (!json_depth_within(text, SettingsFile::MAX_DEPTH))
        throw SettingsError("nested deeper than " + std::to_string(SettingsFile::MAX_DEPTH) + " levels");
    JsonRead read = read_json(text);
    if (read.error) throw SettingsError(*read.error);
    if (!read.value.is_object())
        throw SettingsError(std::string("top level is ") + read.value.type_name() + ", not an object");
    return std::move(read.value);
}

}  // namespace

SettingsFile::SettingsFile(std::string dir, std::string key_dir)
    : dir_(dir.empty() ? platform::config_dir() : std::move(dir)),
      protection_(std::make_unique<platform::DataProtection>(std::move(key_dir))) {
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

std::string SettingsFile::path() const {
    // Made once: every request reads or writes the file, and a mkdir each time costs them all.
    if (!dir_made_.load(std::memory_order_acquire)) {
        try {
            platform::make_private_dirs(dir_);
        } catch (const std::system_error& e) {
            throw SettingsFolderError(e.what());
        }
        dir_made_.store(true, std::memory_order_release);
    }
    return dir_ + "/" + FILE_NAME;
}

SettingsFile::ReadResult SettingsFile::read() const {
    std::string file = path();
    std::lock_guard lock(file_lock(file));
    ReadResult result;
    try {
        auto bytes = read_bytes(file);
        if (bytes) result.object = parse_object(*bytes);
    } catch (const SettingsError& e) {
        result.error = e.what();
    }
    return result;
}

std::optional<SettingsFile::KeptAside> SettingsFile::update(const std::function<void(ordered_json&)>& edit) {
    std::string file = path();
    std::lock_guard lock(file_lock(file));
    ordered_json object = ordered_json::object();
    std::optional<std::string> unreadable;
    std::optional<std::string> bytes;
    try {
        bytes = read_bytes(file);
        if (bytes) object = parse_object(*bytes);
    } catch (const SettingsError& e) {
        unreadable = e.what();
    }
    edit(object);
    // What the reader would refuse is never written: the next start would lose every setting.
    const std::string text = py_dumps_indent2(object);
    if (text.size() > MAX_WRITE_SIZE)
        throw SettingsWriteError("the new settings (" + std::to_string(text.size()) + " bytes) exceed the " +
                                 std::to_string(MAX_WRITE_SIZE) + "-byte limit; the file was left as it was");
    if (!json_depth_within(text, MAX_DEPTH))
        throw SettingsWriteError("the new settings nest deeper than " + std::to_string(MAX_DEPTH) +
                                 " levels; the file was left as it was");
    // The same bytes again: the file already holds them, and a rewrite would only cost a sync.
    if (!unreadable && bytes && *bytes == text) return std::nullopt;
    std::optional<KeptAside> kept_aside;
    if (unreadable) {
        // Writing over it would lose whatever the user can still recover from it; keeping it
        // out of the way lets this and every later write succeed instead of failing until mended.
        std::string bad = dir_ + "/" + BAD_FILE_NAME;
        try {
            platform::rename_replacing(file, bad);
        } catch (const platform::FileError& e) {
            throw SettingsWriteError("cannot read '" + file + "' (" + *unreadable + ") nor keep it aside: " +
                                     e.what());
        }
        tv::log::get("server")->error("Settings file {} could not be read ({}); kept aside as {}", file,
                                      log_safe(*unreadable, 300), bad);
        kept_aside = KeptAside{bad, utf8_lenient(*unreadable)};
    }
    try {
        platform::replace_file(file, text);
    } catch (const platform::FileError& e) {
        // The folder may have been removed since it was made: the next call makes it again.
        dir_made_.store(false, std::memory_order_release);
        throw SettingsWriteError(e.what());
    }
    return kept_aside;
}

size_t SettingsFile::remove_stale_temp_files() const {
    try {
        std::string file = dir_ + "/" + FILE_NAME;
        std::lock_guard lock(file_lock(file));  // no write of this process is under way
        return platform::remove_replace_leftovers(file);
    } catch (const std::exception&) {
        // Nothing here may stop the start.
        return 0;
    }
}

}  // namespace tv::settings
