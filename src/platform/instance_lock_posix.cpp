#include "platform/instance_lock.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tv::platform {
namespace {

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

LockAttempt failure(const char* what, const std::string& path, int err) {
    return {LockAttempt::failed, std::string(what) + " the lock file " + path + ": " +
                                     std::generic_category().message(err)};
}

}  // namespace

LockAttempt InstanceLock::acquire(const std::string& path) {
    if (held()) return {LockAttempt::acquired, {}};
    // A holder deletes the file while it still holds it, so a lock taken on a file that is no
    // longer the one at `path` proves nothing: try again on the new file.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return failure("cannot open", path, errno);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) return {LockAttempt::held_elsewhere, {}};
            return failure("cannot lock", path, err);
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        // Emptied only once held, so a refused start leaves the running instance's file alone.
        if (::ftruncate(fd, 0) != 0 || !write_all(fd, std::to_string(::getpid())) || ::fsync(fd) != 0) {
            const int err = errno;
            ::close(fd);
            return failure("cannot write", path, err);
        }
        handle_ = fd;
        path_ = path;
        return {LockAttempt::acquired, {}};
    }
    // Each file we locked was replaced at once: other instances are starting and ending.
    return {LockAttempt::held_elsewhere, {}};
}

void InstanceLock::release() noexcept {
    if (!held()) return;
    ::unlink(path_.c_str());
    ::close(static_cast<int>(handle_));
    handle_ = INVALID;
}

}  // namespace tv::platform
