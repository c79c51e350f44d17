// Stands in for the installer in the update tests: writes the arguments it was started with, one
// per line, to a file beside itself ("<its path>.args") and ends.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring record = std::wstring(self, n) + L".args";
    std::string text;
    for (int i = 1; i < argc; ++i) {
        char buf[1024] = {};
        ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, buf, sizeof buf, nullptr, nullptr);
        text += std::string(buf) + "\n";
    }
    HANDLE f = ::CreateFileW(record.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(f);
    return 0;
}
