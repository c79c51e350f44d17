// Timer precision and thread names for the delay buffer's releases.
#pragma once

#include <thread>

namespace tv::platform {

// Asks for 1 ms timer precision for the process (Windows) or for this thread and the threads it
// creates later (Linux timer slack); never revoked, failures ignored.
void request_timer_resolution() noexcept;

// Whether an asio event loop's own timers wake it as precisely as a thread's timed wait, with no
// second thread in between: Linux, where they are timer descriptors in the loop's poll; not
// Windows, where a helper thread of asio's waits on the timer and then wakes the loop.
bool loop_timers_are_precise() noexcept;

// Names the thread, cut to what the system allows (15 characters on Linux).
void name_thread(std::thread& thread, const char* name) noexcept;

}  // namespace tv::platform
