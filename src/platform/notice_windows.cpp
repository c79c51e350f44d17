#include "platform/notice.h"

#include <windows.h>

#include "platform/utf16_windows.h"

namespace tv::platform {

bool show_information_box(const std::string& caption, const std::string& text) noexcept {
    try {
        // Style 64: the information icon with a single OK button; no owner window.
        (void)::MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(caption).c_str(), MB_ICONINFORMATION);
    } catch (...) {
    }
    return true;
}

}  // namespace tv::platform
