// An exclusive lock on a file that marks the one running instance of the program for this user.
#pragma once

#include <cstdint>
#include <string>

namespace tv::platform {

// What a lock attempt found.
struct LockAttempt {
    enum Outcome { acquired, held_elsewhere, failed } outcome = failed;
    // failed: what could not be done, the file's path and the system's reason.
    std::string reason;
};

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock() { release(); }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Opens (creating) `path`, takes its exclusive lock without waiting and writes our process
    // id into it. held_elsewhere only when another process holds the lock; a file that cannot
    // be opened, locked or written is `failed`, with the reason.
    LockAttempt acquire(const std::string& path);

    // Deletes the file while still holding it, then closes it. Never fails.
    void release() noexcept;

    bool held() const { return handle_ != INVALID; }

private:
    static constexpr std::intptr_t INVALID = -1;
    std::intptr_t handle_ = INVALID;  // descriptor or HANDLE
    std::string path_;
};

}  // namespace tv::platform
