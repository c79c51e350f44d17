#include "platform/threads.h"

#include <pthread.h>
#include <windows.h>
#include <mmsystem.h>

#include "platform/utf16_windows.h"

namespace tv::platform {

void request_timer_resolution() noexcept {
    // Opt out of the throttling that ignores timer requests of a process without a visible window
    // (the state mask's bit cleared: do not ignore). Systems before it refuse the class: no harm.
    PROCESS_POWER_THROTTLING_STATE state{};
    state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    state.ControlMask = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
    state.StateMask = 0;
    (void)::SetProcessInformation(::GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state);
}

// The default 15.6 ms period would stretch every dispatch wait; each request is matched.
TimerResolutionHold::TimerResolutionHold() noexcept : held_(::timeBeginPeriod(1) == TIMERR_NOERROR) {}

TimerResolutionHold::~TimerResolutionHold() {
    if (held_) (void)::timeEndPeriod(1);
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
