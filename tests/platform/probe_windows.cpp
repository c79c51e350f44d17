#include "platform/probe.h"

#include <windows.h>

namespace tv::test {

std::intptr_t open_inheritable(const std::string& path) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    std::wstring wide(path.begin(), path.end());  // test folders are ASCII
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(h);
}

void close_handle(std::intptr_t handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

bool handle_open(std::intptr_t handle) {
    DWORD flags = 0;
    return ::GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) != 0;
}

}  // namespace tv::test

#include <cstdlib>

namespace tv::test {

void set_env(const std::string& name, const std::string& value) {
    // The block children inherit and the program reads (test names and values are ASCII).
    ::SetEnvironmentVariableW(std::wstring(name.begin(), name.end()).c_str(),
                              value.empty() ? nullptr : std::wstring(value.begin(), value.end()).c_str());
}

}  // namespace tv::test
