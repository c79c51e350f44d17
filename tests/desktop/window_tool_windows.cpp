// A small Windows helper for the shell's tests under wine, driven from the Linux side:
//   window_tool wait-window CLASS|- TITLE|- SECONDS   exits 0 once such a top-level window exists
//   window_tool close CLASS|- TITLE|- SECONDS          waits for it, then sends it WM_CLOSE
//   window_tool command CLASS ID SECONDS               waits for it, then sends WM_COMMAND(ID)
//   window_tool hold CLASS - SECONDS                   shows no window but owns one of that class that
//                                                      ignores WM_CLOSE, for SECONDS
//   window_tool start EXE - SECONDS                    starts "EXE wait-window - - SECONDS" and ends at
//                                                      once, its exit code the started process's id
// "-" leaves the class or the title out of the search. Exit 1 when no window shows up in time.
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

HWND wait_window(const wchar_t* cls, const wchar_t* title, double seconds) {
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
    for (;;) {
        HWND hwnd = ::FindWindowW(cls, title);
        if (hwnd || ::GetTickCount64() >= deadline) return hwnd;
        ::Sleep(50);
    }
}

const wchar_t* or_null(const wchar_t* arg) { return std::wcscmp(arg, L"-") == 0 ? nullptr : arg; }

LRESULT CALLBACK ignoring_close(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CLOSE) return 0;
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// A program that will not quit when asked: its window outlives every WM_CLOSE.
int hold(const wchar_t* cls, double seconds) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ignoring_close;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = cls;
    if (!::RegisterClassExW(&wc)) return 1;
    if (!::CreateWindowExW(0, cls, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr)) return 1;
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
    while (::GetTickCount64() < deadline) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) return 2;
    const std::wstring action = argv[1];
    const double seconds = std::wcstod(argv[4], nullptr);
    if (action == L"hold") return hold(argv[2], seconds);
    if (action == L"start") {
        // A process whose parent is gone: no longer in the starter's process tree.
        std::wstring line = L"\"" + std::wstring(argv[2]) + L"\" wait-window NoSuchWindowClass - " + argv[4];
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(argv[2], line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0;
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        return static_cast<int>(pi.dwProcessId);
    }
    if (action == L"command") {
        HWND hwnd = wait_window(argv[2], nullptr, seconds);
        if (!hwnd) return 1;
        return ::PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(std::wcstoul(argv[3], nullptr, 10), 0), 0) ? 0 : 1;
    }
    HWND hwnd = wait_window(or_null(argv[2]), or_null(argv[3]), seconds);
    if (!hwnd) return 1;
    if (action == L"wait-window") return 0;
    if (action == L"close") return ::PostMessageW(hwnd, WM_CLOSE, 0, 0) ? 0 : 1;
    return 2;
}
