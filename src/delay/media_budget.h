// The ceiling on media held by the delay buffers of the whole process, and the bytes held now.
// Every queue adds what it takes in and subtracts what it lets go; a buffer whose growth would
// pass the ceiling stops growing its delay (it never drops what it holds).
#pragma once

#include <atomic>
#include <cstdint>

namespace tv {

class MediaBudget {
public:
    explicit MediaBudget(uint64_t limit_bytes) : limit_(limit_bytes) {}
    MediaBudget(const MediaBudget&) = delete;
    MediaBudget& operator=(const MediaBudget&) = delete;

    uint64_t limit() const { return limit_; }
    uint64_t held() const { return held_.load(std::memory_order_relaxed); }
    bool over() const { return held() > limit_; }

    void add(uint64_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
    void release(uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    const uint64_t limit_;
    std::atomic<uint64_t> held_{0};
};

// TARROWVANE_MEDIA_BUDGET_BYTES from the environment when it is a positive integer (tests lower
// it), else the build's setting of the same name, else half of the machine's physical memory.
uint64_t default_media_budget_bytes();

}  // namespace tv
