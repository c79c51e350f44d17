/*
 * Handles here are Win32 HANDLE values carried in an intptr_t: one function opens a file that
 * child processes can inherit, one closes it, and one asks whether a handle and a path lead to the
 * same file. Environment changes go to the process's own block, which children started later
 * receive.
 */
#include "platform/probe.h"

#include <windows.h>

namespace tv::test {

std::intptr_t open_inheritable(const std::string& path) {
    // TRUE is bInheritHandle; without it a child process would not receive the handle.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    std::wstring wide(path.begin(), path.end());  // test folders are ASCII
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(h);
}

void close_handle(std::intptr_t handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

bool holds_file(std::intptr_t handle, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION open_file{}, named{};
    if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle), &open_file)) return false;
    std::wstring wide(path.begin(), path.end());  // test folders are ASCII
    // Asks for attributes only and shares everything, so a writer that already has the file open
    // does not block this second open.
    HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = ::GetFileInformationByHandle(h, &named) != 0;
    ::CloseHandle(h);
    // Volume serial number and the two halves of the file index together identify a file, whatever
    // path led to it.
    return ok && open_file.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
           open_file.nFileIndexHigh == named.nFileIndexHigh && open_file.nFileIndexLow == named.nFileIndexLow;
}

}  // namespace tv::test

#include <cstdlib>

namespace tv::test {

// An empty value passes a null pointer, which removes the variable instead of setting it to an
// empty string.
void set_env(const std::string& name, const std::string& value) {
    // The block children inherit and the program reads (test names and values are ASCII).
    ::SetEnvironmentVariableW(std::wstring(name.begin(), name.end()).c_str(),
                              value.empty() ? nullptr : std::wstring(value.begin(), value.end()).c_str());
}

}  // namespace tv::test
