#include "app/instance_lock.h"

#include <chrono>
#include <string>
#include <thread>

#include "platform/app_paths.h"
#include "platform/files.h"

namespace tv::app {

namespace {

// The process's one lock, held from start to exit.
platform::InstanceLock& process_lock() {
    static platform::InstanceLock lock;
    return lock;
}

std::string port_note_path() { return platform::config_dir() + "/tarrowvane.port"; }

// The note holds the port's decimal digits and nothing else; anything else is no port. Only the
// number goes on: the address shown (and opened in the browser on Windows) is built from it.
std::optional<int> parse_port(const std::string& text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace

std::string get_lock_file_path() {
    const std::string folder = platform::config_dir();
    platform::make_private_dirs(folder);
    return folder + "/tarrowvane.lock";
}

platform::LockAttempt acquire_single_instance_lock() {
    platform::LockAttempt attempt = process_lock().acquire(get_lock_file_path());
    // A note left by an instance that was killed is not this one's.
    if (attempt.outcome == platform::LockAttempt::acquired) platform::remove_file(port_note_path());
    return attempt;
}

void publish_web_port(int port) noexcept {
    try {
        if (process_lock().held()) platform::replace_file(port_note_path(), std::to_string(port));
    } catch (...) {
    }
}

std::optional<int> running_web_port() {
    // The holder notes its port just after it took the lock.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        try {
            if (auto text = platform::read_file(port_note_path(), 16)) return parse_port(*text);
        } catch (...) {
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void release_single_instance_lock() {
    try {
        if (process_lock().held()) platform::remove_file(port_note_path());
    } catch (...) {
    }
    process_lock().release();
}

}  // namespace tv::app
