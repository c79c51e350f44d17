#include "platform/instance_lock.h"

#include <windows.h>

#include "platform/file_paths.h"
#include "platform/utf16_windows.h"

namespace tv::platform {
namespace {

// Windows locks are mandatory: a lock on the file's bytes would keep every other process from
// reading the id it holds. The lock covers one byte far past any end the file will have.
OVERLAPPED lock_range() {
    OVERLAPPED at{};
    at.Offset = 0;
    at.OffsetHigh = 0x40000000;
    return at;
}

LockAttempt failure(const char* what, const std::string& path, DWORD err) {
    std::string reason = win::error_text(err);
    // Opening a folder is refused as "access denied": say what stands there.
    const DWORD attrs = ::GetFileAttributesW(win::wide_path(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) reason = "a folder stands in its place";
    return {LockAttempt::failed, std::string(what) + " the lock file " + native_path(path) + ": " + reason};
}

}  // namespace

LockAttempt InstanceLock::acquire(const std::string& path) {
    if (held()) return {LockAttempt::acquired, {}};
    // Shared open (others may open the file to learn our id); the byte-range lock decides.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
    HANDLE h = ::CreateFileW(win::wide_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failure("cannot open", path, ::GetLastError());
    OVERLAPPED at = lock_range();
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD err = ::GetLastError();
        ::CloseHandle(h);
        if (err == ERROR_LOCK_VIOLATION) return {LockAttempt::held_elsewhere, {}};
        return failure("cannot lock", path, err);
    }
    // Emptied only once held, so a refused start leaves the running instance's file alone.
    const std::string id = std::to_string(::GetCurrentProcessId());
    DWORD written = 0;
    LARGE_INTEGER start{};
    bool ok = ::SetFilePointerEx(h, start, nullptr, FILE_BEGIN) && ::SetEndOfFile(h) &&
              ::WriteFile(h, id.data(), static_cast<DWORD>(id.size()), &written, nullptr) && written == id.size() &&
              ::FlushFileBuffers(h);
    if (!ok) {
        const DWORD err = ::GetLastError() ? ::GetLastError() : ERROR_WRITE_FAULT;
        at = lock_range();
        ::UnlockFileEx(h, 0, 1, 0, &at);
        ::CloseHandle(h);
        return failure("cannot write", path, err);
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    path_ = path;
    return {LockAttempt::acquired, {}};
}

void InstanceLock::release() noexcept {
    if (!held()) return;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    // Opened with delete sharing, so the file can go while we still hold the lock.
    ::DeleteFileW(win::wide_path(path_).c_str());
    OVERLAPPED at = lock_range();
    ::UnlockFileEx(h, 0, 1, 0, &at);
    ::CloseHandle(h);
    handle_ = INVALID;
}

}  // namespace tv::platform
