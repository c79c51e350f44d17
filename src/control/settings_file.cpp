#include "control/settings_file.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "common/text.h"
#include "platform/app_paths.h"

namespace tv::control {
namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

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
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw SettingsError(errno_text(errno));
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw SettingsError(errno_text(errno));
    if (!S_ISREG(st.st_mode)) throw SettingsError("not a regular file");
    if (static_cast<uint64_t>(st.st_size) > SettingsFile::MAX_FILE_SIZE) throw SettingsError("file too large");
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SettingsError(errno_text(errno));
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > SettingsFile::MAX_FILE_SIZE) throw SettingsError("file too large");
    }
    return out;
}

// Parses the content as one JSON object; throws SettingsError with the parser's reason.
ordered_json parse_object(const std::string& text) {
    if (!json_depth_within(text, SettingsFile::MAX_DEPTH))
        throw SettingsError("nested deeper than " + std::to_string(SettingsFile::MAX_DEPTH) + " levels");
    ordered_json value;
    try {
        value = ordered_json::parse(text);
    } catch (const std::exception& e) {
        throw SettingsError(e.what());
    }
    if (!value.is_object()) throw SettingsError(std::string("top level is ") + value.type_name() + ", not an object");
    return value;
}

void fsync_dir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Prefix of the temporary files of replace_file (mkostemp adds six characters).
std::string temp_prefix() { return std::string(".") + SettingsFile::FILE_NAME + "."; }

// Replaces `path` with `text`: a temporary file in the same folder, synced, then renamed over it.
void replace_file(const std::string& dir, const std::string& path, const std::string& text) {
    std::string tmp = dir + "/" + temp_prefix() + "XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) throw SettingsWriteError("cannot create a temporary file in '" + dir + "': " + errno_text(errno));
    auto fail = [&](const std::string& what, int err) {
        ::unlink(tmp.c_str());
        throw SettingsWriteError(what + " '" + path + "': " + errno_text(err));
    };
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        fail("cannot set the mode of", err);
    }
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            fail("cannot write", err);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        fail("cannot sync", err);
    }
    if (::close(fd) != 0) fail("cannot write", errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot replace", errno);
    fsync_dir(dir);
}

}  // namespace

SettingsFile::SettingsFile(std::string dir, std::string key_dir)
    : dir_(dir.empty() ? platform::config_dir() : std::move(dir)),
      protection_(std::make_unique<DataProtection>(std::move(key_dir))) {
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

std::string SettingsFile::path() const {
    try {
        platform::make_private_dirs(dir_);
    } catch (const std::system_error& e) {
        throw SettingsFolderError(e.what());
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

void SettingsFile::update(const std::function<void(ordered_json&)>& edit) {
    std::string file = path();
    std::lock_guard lock(file_lock(file));
    ordered_json object = ordered_json::object();
    std::optional<std::string> unreadable;
    try {
        auto bytes = read_bytes(file);
        if (bytes) object = parse_object(*bytes);
    } catch (const SettingsError& e) {
        unreadable = e.what();
    }
    edit(object);
    // What the reader would refuse is never written: the next start would lose every setting.
    const std::string text = py_dumps_indent2(object);
    if (text.size() > MAX_FILE_SIZE)
        throw SettingsWriteError("the new settings (" + std::to_string(text.size()) + " bytes) exceed the " +
                                 std::to_string(MAX_FILE_SIZE) + "-byte limit; the file was left as it was");
    if (!json_depth_within(text, MAX_DEPTH))
        throw SettingsWriteError("the new settings nest deeper than " + std::to_string(MAX_DEPTH) +
                                 " levels; the file was left as it was");
    if (unreadable) {
        // Writing over it would lose whatever the user can still recover from it; keeping it
        // out of the way lets this and every later write succeed instead of failing until mended.
        std::string bad = dir_ + "/" + BAD_FILE_NAME;
        if (::rename(file.c_str(), bad.c_str()) != 0) {
            throw SettingsWriteError("cannot read '" + file + "' (" + *unreadable + ") nor keep it aside: " +
                                     errno_text(errno));
        }
        tv::log::get("server")->error("Settings file {} could not be read ({}); kept aside as {}", file,
                                      log_safe(*unreadable, 300), bad);
    }
    replace_file(dir_, file, text);
}

size_t SettingsFile::remove_stale_temp_files() const {
    size_t removed = 0;
    try {
        std::string file = dir_ + "/" + FILE_NAME;
        std::lock_guard lock(file_lock(file));  // no write of this process is under way
        DIR* d = ::opendir(dir_.c_str());
        if (!d) return 0;
        const std::string prefix = temp_prefix();
        std::vector<std::string> stale;
        while (dirent* entry = ::readdir(d)) {
            std::string_view name(entry->d_name);
            if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) stale.emplace_back(name);
        }
        ::closedir(d);
        for (const auto& name : stale)
            if (::unlink((dir_ + "/" + name).c_str()) == 0) ++removed;
    } catch (const std::exception&) {
        // Nothing here may stop the start.
    }
    return removed;
}

}  // namespace tv::control
