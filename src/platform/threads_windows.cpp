#include "platform/threads.h"

#include <pthread.h>
#include <windows.h>
#include <mmsystem.h>

#include "platform/utf16_windows.h"

namespace tv::platform {

void request_timer_resolution() noexcept {
    // Process-wide 1 ms timer period; the default 15.6 ms would stretch every dispatch wait.
    (void)::timeBeginPeriod(1);
}

bool loop_timers_are_precise() noexcept { return false; }

void name_thread(std::thread& thread, const char* name) noexcept {
    // SetThreadDescription exists from Windows 10 1607 on: looked up, not linked.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return;
    auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
    if (!set) return;
    try {
        // The posix thread model's std::thread holds a winpthreads id; the handle is behind it.
        (void)set(static_cast<HANDLE>(pthread_gethandle(thread.native_handle())), win::widen(name).c_str());
    } catch (...) {
    }
}

}  // namespace tv::platform
