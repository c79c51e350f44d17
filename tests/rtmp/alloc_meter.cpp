#include "rtmp/alloc_meter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};

// Each block carries its requested size in front, so the count needs no allocator query of its
// own (malloc_usable_size is glibc's); the header keeps the block's fundamental alignment.
constexpr size_t kHeader = alignof(std::max_align_t);

}  // namespace

void* operator new(size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(kHeader + size));
    if (!block) throw std::bad_alloc();
    *reinterpret_cast<size_t*>(block) = size;
    const size_t now = live_bytes += size;
    size_t seen = peak_bytes.load();
    while (now > seen && !peak_bytes.compare_exchange_weak(seen, now)) {
    }
    return block + kHeader;
}

void operator delete(void* p) noexcept {
    if (!p) return;
    auto* block = static_cast<unsigned char*>(p) - kHeader;
    live_bytes -= *reinterpret_cast<size_t*>(block);
    std::free(block);
}

void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace tv::test {

size_t heap_live_bytes() { return live_bytes.load(); }

AllocMeter::AllocMeter() : start_(live_bytes.load()) { peak_bytes = start_; }

size_t AllocMeter::peak_above_start() const { return peak_bytes.load() - start_; }

}  // namespace tv::test
