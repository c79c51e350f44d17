// Installer download, digest check and launch.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "common/log.h"
#include "common/text.h"
#include "update/http_get.h"
#include "update/updater.h"

extern char** environ;

namespace tv::update {
namespace {

std::string folder_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Set while a download runs anywhere in the process.
std::atomic<bool>& download_running() {
    static std::atomic<bool> running{false};
    return running;
}

// Body bytes go to a temporary file beside the destination, created when the reply begins.
class PartFile {
public:
    explicit PartFile(std::string dest) : dest_(std::move(dest)) {}
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty() && !kept_) ::unlink(path_.c_str());
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void open() {
        if (fd_ >= 0) return;
        std::string name = folder_of(dest_) + "/.Tarrowvane-download-XXXXXX";
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create the download file");
        path_ = name;
    }
    void write(const char* data, size_t size) {
        while (size > 0) {
            ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot write the download file");
            data += n;
            size -= static_cast<size_t>(n);
        }
    }
    void close() {
        open();  // an empty body still gives an (empty) file
        int fd = fd_;
        fd_ = -1;
        if (::fsync(fd) != 0 || ::close(fd) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot write the download file");
        }
    }
    // Executable for the owner only, then moved into place.
    void publish() {
        if (::chmod(path_.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), "chmod");
        if (::rename(path_.c_str(), dest_.c_str()) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot move the installer into place");
        }
        kept_ = true;
    }
    const std::string& path() const { return path_; }

private:
    std::string dest_;
    std::string path_;
    int fd_ = -1;
    bool kept_ = false;
};

}  // namespace

std::string get_update_dir(const platform::EnvLookup& env) {
    std::string dir = platform::cache_dir(env) + "/updates";
    platform::make_private_dirs(dir);
    return dir;
}

std::string installer_file_name(const std::string& version) {
    if (!is_plain_dotted_version(version)) {
        throw DownloadError("Download error: version text '" + log_safe(version, 80) +
                                "' is not a plain dotted version",
                            "version text is not a plain dotted version");
    }
    return std::string(INSTALLER_PREFIX) + version + INSTALLER_SUFFIX;
}

bool download_installer(const std::string& url, const std::string& dest_path, const std::string& expected_hash,
                        const ProgressCallback& progress_callback, const RequestOptions& options) {
    bool expected = false;
    if (!download_running().compare_exchange_strong(expected, true)) {
        throw DownloadError("Download error: another download is already in progress",
                            "another download is already in progress");
    }
    struct Release {
        ~Release() { download_running() = false; }
    } release;

    PartFile part(dest_path);
    try {
        uint64_t total = 0;
        uint64_t received = 0;
        detail::http_get(
            url, options,
            [&](const detail::ReplyStart& start) {
                total = start.content_length.value_or(0);
                if (total > MAX_INSTALLER_BYTES) throw UpdateError("installer larger than 2 GiB");
                part.open();
            },
            [&](const char* data, size_t size) {
                if (received + size > MAX_INSTALLER_BYTES) throw UpdateError("installer larger than 2 GiB");
                part.write(data, size);
                received += size;
                if (progress_callback) progress_callback(received, total);
            });
        part.close();
    } catch (const detail::RequestFailed& e) {
        _cleanup(dest_path);
        throw DownloadError(std::string("Download failed: ") + e.what(), e.what());
    } catch (const std::exception& e) {
        _cleanup(dest_path);
        throw DownloadError(std::string("Download error: ") + e.what(), e.what());
    } catch (...) {
        _cleanup(dest_path);
        throw DownloadError("Download error: unknown failure", "unknown failure");
    }

    if (!verify_sha256(part.path(), expected_hash)) {
        _cleanup(dest_path);
        throw HashMismatchError();
    }
    try {
        part.publish();
    } catch (const std::exception& e) {
        _cleanup(dest_path);
        throw DownloadError(std::string("Download error: ") + e.what(), e.what());
    }
    return true;
}

bool verify_sha256(const std::string& file_path, const std::string& expected_hex) {
    std::string expected = expected_hex;
    for (auto& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open '" + file_path + "'");
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        ::close(fd);
        throw std::runtime_error("SHA-256 unavailable");
    }
    std::vector<unsigned char> buf(CHUNK_SIZE);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "cannot read '" + file_path + "'");
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string actual;
    for (unsigned int i = 0; i < len; ++i) {
        actual += HEX[digest[i] >> 4];
        actual += HEX[digest[i] & 15];
    }
    return actual == expected;
}

void _cleanup(const std::string& path) { ::unlink(path.c_str()); }

bool run_installer(const std::string& installer_path) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Output to the null device; standard input stays ours; nothing else of ours goes along
    // (listening sockets, the instance lock, the settings file).
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Its own session: the installer outlives us and our terminal's signals.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::string arg0 = installer_path;
    std::string a1 = "/VERYSILENT", a2 = "/SUPPRESSMSGBOXES", a3 = "/NORESTART";
    char* argv[] = {arg0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, installer_path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        std::system_error err(rc, std::generic_category(), "cannot start '" + log_safe(installer_path, 300) + "'");
        tv::log::get(LOGGER)->error("Failed to launch installer\n{}", detail::trace_of(err));
        return false;
    }
    // Nothing waits for the installer; this only collects its exit status so that it does not
    // linger as a zombie while we run.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace tv::update
