#include "desktop/memory_trim.h"

#include <windows.h>
#include <psapi.h>

namespace tv::desktop {
namespace {

constexpr DWORD SEARCH_ACCESS = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;                    // 0x0410
constexpr DWORD TRIM_ACCESS = PROCESS_QUERY_INFORMATION | PROCESS_SET_QUOTA | PROCESS_VM_READ;  // 0x0510
constexpr size_t MAX_PROCESSES = 4096;
constexpr DWORD NAME_SIZE = 260;

DWORD session_of(DWORD pid) {
    DWORD session = 0;
    if (!::ProcessIdToSessionId(pid, &session)) session = 0;
    return session;
}

}  // namespace

std::vector<uint32_t> find_webview2_pids() {
    std::vector<uint32_t> found;
    const DWORD own_session = session_of(::GetCurrentProcessId());
    std::vector<DWORD> ids(MAX_PROCESSES);
    DWORD bytes = 0;
    if (!::EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) return found;
    const size_t count = bytes / sizeof(DWORD);
    for (size_t i = 0; i < count && i < ids.size(); ++i) {
        const DWORD pid = ids[i];
        if (pid == 0) continue;
        HANDLE process = ::OpenProcess(SEARCH_ACCESS, FALSE, pid);
        if (!process) continue;
        if (session_of(pid) == own_session) {
            char name[NAME_SIZE] = {};
            DWORD n = ::GetModuleBaseNameA(process, nullptr, name, NAME_SIZE);
            if (n > 0 && is_webview_process_name(std::string_view(name, n))) found.push_back(pid);
        }
        ::CloseHandle(process);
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
