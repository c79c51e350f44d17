#include "rtmp/alloc_meter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include <malloc.h>

namespace {

std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};

}  // namespace

void* operator new(size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    const size_t now = live_bytes += malloc_usable_size(p);
    size_t seen = peak_bytes.load();
    while (now > seen && !peak_bytes.compare_exchange_weak(seen, now)) {
    }
    return p;
}

void operator delete(void* p) noexcept {
    if (!p) return;
    live_bytes -= malloc_usable_size(p);
    std::free(p);
}

void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace tv::test {

size_t heap_live_bytes() { return live_bytes.load(); }

AllocMeter::AllocMeter() : start_(live_bytes.load()) { peak_bytes = start_; }

size_t AllocMeter::peak_above_start() const { return peak_bytes.load() - start_; }

}  // namespace tv::test
