#include "desktop/memory_trim.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <unordered_map>

#include "platform/utf16_windows.h"

namespace tv::desktop {
namespace {

constexpr DWORD TRIM_ACCESS = PROCESS_QUERY_INFORMATION | PROCESS_SET_QUOTA | PROCESS_VM_READ;  // 0x0510

// When the process started (0 when it cannot be opened).
ULONGLONG started_at(DWORD pid) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return 0;
    FILETIME created{}, ended{}, kernel{}, user{};
    ULONGLONG at = 0;
    if (::GetProcessTimes(process, &created, &ended, &kernel, &user))
        at = (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    ::CloseHandle(process);
    return at;
}

}  // namespace

std::vector<uint32_t> find_webview2_pids() {
    std::vector<uint32_t> found;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    struct Entry {
        DWORD parent;
        std::string name;
    };
    std::unordered_map<DWORD, Entry> processes;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
        processes[entry.th32ProcessID] = {entry.th32ParentProcessID, platform::win::narrow(entry.szExeFile)};
    ::CloseHandle(snapshot);

    // Our process tree: a process whose parent is in it, and which started after that parent (a
    // parent id may be a reused number of an ended process).
    const DWORD self = ::GetCurrentProcessId();
    std::unordered_map<DWORD, ULONGLONG> tree{{self, started_at(self)}};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, e] : processes) {
            if (tree.count(pid) || !tree.count(e.parent) || pid == e.parent) continue;
            const ULONGLONG at = started_at(pid);
            if (at == 0 || at < tree[e.parent]) continue;
            tree[pid] = at;
            grew = true;
        }
    }
    for (const auto& [pid, at] : tree) {
        if (pid != self && is_webview_process_name(processes[pid].name)) found.push_back(pid);
    }
    return found;
}

void trim_webview_memory() noexcept {
    try {
        // The whole search ends before the first process is trimmed.
        std::vector<uint32_t> targets{::GetCurrentProcessId()};
        for (uint32_t pid : find_webview2_pids()) targets.push_back(pid);
        for (uint32_t pid : targets) {
            HANDLE process = ::OpenProcess(TRIM_ACCESS, FALSE, pid);
            if (!process) continue;
            (void)::EmptyWorkingSet(process);
            ::CloseHandle(process);
        }
    } catch (...) {
    }
}

}  // namespace tv::desktop
