// Time sources. Ages and due times use a monotonic clock (a wall-clock step must not freeze or
// flush a stream); reported times (start times, uptime) use the wall clock.
#pragma once

#include <atomic>
#include <memory>

namespace tv {

// Monotonic seconds behind an interface, so the delay buffer can be driven by a test clock.
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual double now() const = 0;
};

// std::chrono::steady_clock in seconds.
class SteadyClock final : public MonotonicClock {
public:
    double now() const override;
};

// A clock that moves only when told to; for tests and benchmarks.
class ManualClock final : public MonotonicClock {
public:
    explicit ManualClock(double start = 1000.0) : t_(start) {}
    double now() const override { return t_.load(); }
    void set(double t) { t_.store(t); }
    void advance(double seconds) { t_.store(t_.load() + seconds); }

private:
    std::atomic<double> t_;
};

// The process's shared steady clock.
std::shared_ptr<const MonotonicClock> steady_clock();

// Monotonic seconds from the shared steady clock.
double monotonic_now();

// Wall-clock seconds since the Unix epoch.
double wall_now();

}  // namespace tv
