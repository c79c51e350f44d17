// Small helpers for tests: free loopback ports, temporary folders, child processes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tv::test {

// A TCP port on 127.0.0.1 that was free a moment ago, never the same twice in one process.
int free_port();

namespace detail {
// A port the system's own choice (bind to port 0) gave, then freed.
int system_free_port();
}  // namespace detail

// A new empty folder under $TMPDIR, removed (with its contents) by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A child process (no shell) killed and reaped by the destructor.
class Child {
public:
    // argv[0] is looked up in PATH. stdout/stderr go to `log_path` (or /dev/null when empty).
    explicit Child(std::vector<std::string> argv, const std::string& log_path = "");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Sends `sig` and waits up to `timeout_s` for the exit; returns the exit status (or -1).
    int stop(int sig, double timeout_s = 5.0);
    // Waits up to `timeout_s` for the process to exit by itself; returns its status or -1.
    int wait(double timeout_s);

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Polls `pred` every 5 ms until it holds or `timeout_s` passes; the last answer is returned.
template <class P>
bool wait_until(P pred, double timeout_s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// True once something accepts TCP connections on 127.0.0.1:port (polled up to timeout_s).
bool wait_for_port(int port, double timeout_s);

// Whether an executable is on PATH.
bool have_program(const std::string& name);

// Whether a missing peer program fails a test instead of skipping it. `make test` sets
// TV_REQUIRE_PEERS=1, so a machine without ffmpeg, nginx or the X tools cannot pass quietly.
bool peers_required();

// Skips the test when a peer it needs is missing, or fails it when peers are required.
#define TV_SKIP_WITHOUT_PEER(reason)                                                           \
    do {                                                                                       \
        if (::tv::test::peers_required()) FAIL() << (reason) << " (TV_REQUIRE_PEERS=1 is set)"; \
        GTEST_SKIP() << (reason);                                                              \
    } while (0)

// The permission bits of a file or folder on Linux (nullopt when missing); nullopt on Windows,
// where the profile folder's access list keeps the user's files private instead.
std::optional<unsigned> posix_mode(const std::string& path);

// Whole file as text ("" when missing).
std::string read_file(const std::string& path);

// The source tree root (TV_SOURCE_DIR set by CTest, else the current directory).
std::string source_dir();

}  // namespace tv::test
