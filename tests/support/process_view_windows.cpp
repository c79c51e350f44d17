#include "support/process_view.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

namespace tv::test {
namespace {

std::string narrow(const wchar_t* text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// GetThreadDescription exists from Windows 10 1607 on: looked up, as the program does.
std::string description(HANDLE thread) {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!get) return "";
    PWSTR text = nullptr;
    if (FAILED(get(thread, &text)) || !text) return "";
    std::string name = narrow(text);
    ::LocalFree(text);
    return name;
}

}  // namespace

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return names;
    const DWORD self = ::GetCurrentProcessId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != self) continue;
        HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        names.push_back(thread ? description(thread) : "");
        if (thread) ::CloseHandle(thread);
    }
    ::CloseHandle(snapshot);
    return names;
}

std::string current_thread_name() { return description(::GetCurrentThread()); }

std::string kept_thread_name(const std::string& name) { return name; }

size_t resident_bytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.WorkingSetSize;
}

}  // namespace tv::test
