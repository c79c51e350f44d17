// Stands in for the installer in the update tests: writes the command line it was started with,
// after its own name, to a file beside itself ("<its path>.args") and ends.
#include <windows.h>

#include <string>

int wmain(int, wchar_t**) {
    wchar_t self[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring record = std::wstring(self, n) + L".args";
    // The line as the installer reads it: NSIS takes "/D=" from the raw text, not from argv.
    std::wstring line = ::GetCommandLineW();
    size_t rest = line[0] == L'"' ? line.find(L'"', 1) + 1 : line.find(L' ');
    line = rest == std::wstring::npos || rest >= line.size() ? L"" : line.substr(rest + 1);
    std::string text(line.size() * 4 + 1, '\0');
    text.resize(static_cast<size_t>(::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                                          text.data(), static_cast<int>(text.size()), nullptr,
                                                          nullptr)));
    HANDLE f = ::CreateFileW(record.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(f);
    return 0;
}
