#include "platform/utf16_windows.h"

#include <windows.h>

namespace tv::platform::win {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                  nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                              nullptr);
    return out;
}

std::string error_text(unsigned long code) {
    wchar_t* buf = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n && buf ? narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
    if (buf) ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

namespace {

class WindowsCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "system"; }
    std::string message(int code) const override { return error_text(static_cast<unsigned long>(code)); }
    std::error_condition default_error_condition(int code) const noexcept override {
        return std::system_category().default_error_condition(code);
    }
};

}  // namespace

const std::error_category& system_category() noexcept {
    static const WindowsCategory category;
    return category;
}

std::system_error system_error(unsigned long code, const std::string& what) {
    return std::system_error(static_cast<int>(code), system_category(), what);
}

std::wstring wide_path(std::string_view utf8) {
    std::wstring out = widen(utf8);
    for (auto& c : out)
        if (c == L'/') c = L'\\';
    return out;
}

std::string generic_path(std::wstring_view utf16) {
    std::string out = narrow(utf16);
    for (auto& c : out)
        if (c == '\\') c = '/';
    return out;
}

}  // namespace tv::platform::win
