#include "platform/process.h"

#include <system_error>
#include <vector>

#include <windows.h>

#include "platform/utf16_windows.h"

namespace tv::platform {
namespace {

// One argument quoted the way CommandLineToArgvW and the C runtime split a command line.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

void spawn_detached(const std::string& program, const std::vector<std::string>& args, const std::string& tail) {
    const std::wstring app = win::wide_path(program);
    std::wstring line;
    append_quoted(line, app);
    for (const auto& a : args) {
        line += L' ';
        append_quoted(line, win::widen(a));
    }
    if (!tail.empty()) line += L' ' + win::widen(tail);

    // Its standard handles go to the null device; the handle list names only those, so nothing
    // else of ours (sockets, the instance lock, files) is inherited even if marked inheritable.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                   nullptr);
    HANDLE null_out = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                    0, nullptr);
    struct Closer {
        HANDLE a, b;
        ~Closer() {
            if (a != INVALID_HANDLE_VALUE) ::CloseHandle(a);
            if (b != INVALID_HANDLE_VALUE) ::CloseHandle(b);
        }
    } closer{null_in, null_out};
    if (null_in == INVALID_HANDLE_VALUE || null_out == INVALID_HANDLE_VALUE)
        throw win::system_error(::GetLastError(), "cannot open NUL");

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
        throw win::system_error(::GetLastError(), "attribute list");
    HANDLE inherit[] = {null_in, null_out};
    bool ok = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                                          nullptr, nullptr);
    DWORD err = ok ? 0 : ::GetLastError();
    PROCESS_INFORMATION pi{};
    if (ok) {
        STARTUPINFOEXW si{};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = null_in;
        si.StartupInfo.hStdOutput = null_out;
        si.StartupInfo.hStdError = null_out;
        si.lpAttributeList = list;
        ok = ::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                              EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP |
                                  CREATE_UNICODE_ENVIRONMENT,
                              nullptr, nullptr, &si.StartupInfo, &pi);
        if (!ok) err = ::GetLastError();
    }
    ::DeleteProcThreadAttributeList(list);
    if (!ok) throw win::system_error(err, "cannot start '" + program + "'");
    // Nothing waits for the program.
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
}

}  // namespace tv::platform
