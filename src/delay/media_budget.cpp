#include "delay/media_budget.h"

#include <cerrno>
#include <cstdlib>

#include "platform/app_paths.h"
#include "platform/memory.h"

namespace tv {

uint64_t default_media_budget_bytes() {
    const auto env = platform::process_env()("TARROWVANE_MEDIA_BUDGET_BYTES");
    if (const char* text = env ? env->c_str() : nullptr; text && *text) {
        errno = 0;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (errno == 0 && end && *end == '\0' && value > 0 && text[0] != '-') return value;
    }
#ifdef TARROWVANE_MEDIA_BUDGET_BYTES
    return static_cast<uint64_t>(TARROWVANE_MEDIA_BUDGET_BYTES);
#else
    const uint64_t physical = platform::physical_memory_bytes();
    // A machine that will not say: a ceiling that still protects a small one.
    return physical > 0 ? physical / 2 : uint64_t{2} << 30;
#endif
}

}  // namespace tv
