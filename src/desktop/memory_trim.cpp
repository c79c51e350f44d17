#include "desktop/memory_trim.h"

#include <cctype>
#include <string>

namespace tv::desktop {

bool is_webview_process_name(std::string_view name) {
    std::string lower;
    lower.reserve(name.size());
    for (char c : name) {
        if (c == '\0') break;  // the name ends at its terminating zero
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower.find("msedgewebview2") != std::string::npos;
}

}  // namespace tv::desktop
