// Timer precision and thread names for the delay buffer's dispatch thread.
#pragma once

#include <thread>

namespace tv::platform {

// Asks for 1 ms timer precision for the process (Windows) or for this thread and the threads it
// creates later (Linux timer slack); never revoked, failures ignored.
void request_timer_resolution() noexcept;

// Names the thread, cut to what the system allows (15 characters on Linux).
void name_thread(std::thread& thread, const char* name) noexcept;

}  // namespace tv::platform
