// Heap bytes held through operator new, for tests that bound what a decoder sets aside.
// Linking alloc_meter.cpp replaces the global operator new and delete of the test program.
#pragma once

#include <cstddef>

namespace tv::test {

size_t heap_live_bytes();

// Peak of the bytes held since construction, above what was held then.
class AllocMeter {
public:
    AllocMeter();
    size_t peak_above_start() const;

private:
    size_t start_;
};

}  // namespace tv::test
