/*
 * Reads the standard clocks as fractional seconds; monotonic readings go through one shared clock
 * object.
 */
#include "common/clock.h"

#include <chrono>

namespace tv {

double SteadyClock::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<const MonotonicClock> steady_clock() {
    // Built once, on the first call, even if several threads race here.
    static const auto clock = std::make_shared<const SteadyClock>();
    return clock;
}

double monotonic_now() { return steady_clock()->now(); }

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace tv
