#include "platform/reserve_descriptor.h"

#include <windows.h>

namespace tv::platform {

bool ReserveDescriptor::release() noexcept {
    if (handle_ == -1) return false;
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
    return true;
}

void ReserveDescriptor::take() noexcept {
    if (handle_ != -1) return;
    HANDLE h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    if (h != INVALID_HANDLE_VALUE) handle_ = reinterpret_cast<std::intptr_t>(h);
}

}  // namespace tv::platform
