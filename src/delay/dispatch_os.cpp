#include "delay/dispatch_os.h"

#include <cstring>

#if defined(__linux__)
#include <pthread.h>
#include <sys/prctl.h>
#endif

namespace tv::delay_detail {

void request_timer_resolution() noexcept {
#if defined(__linux__)
    // Timer slack in nanoseconds; the default 50 us would stretch every 1 ms dispatch wait.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

void name_thread(std::thread& thread, const char* name) noexcept {
#if defined(__linux__)
    char cut[16] = {};
    std::memcpy(cut, name, strnlen(name, sizeof(cut) - 1));
    (void)pthread_setname_np(thread.native_handle(), cut);
#else
    (void)thread;
    (void)name;
#endif
}

}  // namespace tv::delay_detail
