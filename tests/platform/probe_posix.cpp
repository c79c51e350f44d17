/*
 * Handles here are plain file descriptors carried in an intptr_t, so the -1 of a failed open
 * reaches the caller unchanged, and a file is recognised by its device and inode rather than by
 * its path.
 */
#include "platform/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tv::test {

// There is no O_CLOEXEC, so the descriptor stays open across an exec.
std::intptr_t open_inheritable(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT, 0600); }
void close_handle(std::intptr_t handle) { ::close(static_cast<int>(handle)); }
bool holds_file(std::intptr_t handle, const std::string& path) {
    struct stat open_file {}, named {};
    return ::fstat(static_cast<int>(handle), &open_file) == 0 && ::stat(path.c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace tv::test

#include <cstdlib>

namespace tv::test {

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

}  // namespace tv::test
