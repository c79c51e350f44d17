#include "platform/memory.h"

#if defined(__GLIBC__) || defined(_WIN32)
#include <malloc.h>
#endif

namespace tv::platform {

void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#elif defined(_WIN32)
    ::_heapmin();
#endif
}

}  // namespace tv::platform
