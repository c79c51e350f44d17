// The two operating-system requests of the delay buffer, kept apart so another platform can
// supply its own.
#pragma once

#include <thread>

namespace tv::delay_detail {

// Asks for 1 ms timer precision for this thread and the threads it creates later; failures are
// ignored.
void request_timer_resolution() noexcept;

// Names the thread, cut to what the system allows (15 characters on Linux).
void name_thread(std::thread& thread, const char* name) noexcept;

}  // namespace tv::delay_detail
