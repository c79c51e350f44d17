// Stands in for the installer in the updater's test. It writes a line to its standard output and
// error, then records how it was started in "record.txt" beside itself: its command line and
// arguments, whether it has a console window, what device each standard handle is on and whether
// the writes went through, and which of the handles listed in "handles.txt" (name, value, what
// each must be) it holds. Then it waits for a file "release" (at most 20 s), so that the test sees
// it still running.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <winioctl.h>
#include <winternl.h>

#include <cstdio>
#include <string>

namespace {

std::string narrow(const wchar_t* text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// Whether `value` is, in this process, the parent's object of that kind: a file whose path ends
// with `what`, or a socket bound to port `what`. A bare valid value proves nothing, since our own
// handles use the same small numbers.
bool holds(const std::string& kind, unsigned long long value, const std::string& what) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    DWORD flags = 0;
    if (!::GetHandleInformation(h, &flags)) return false;
    if (kind == "file") {
        wchar_t path[1024];
        const DWORD n = ::GetFinalPathNameByHandleW(h, path, 1024, 0);
        if (n == 0 || n >= 1024) return false;
        const std::string p = narrow(path);
        return p.size() >= what.size() && p.compare(p.size() - what.size(), what.size(), what) == 0;
    }
    if (kind == "socket") {
        sockaddr_in addr{};
        int len = sizeof addr;
        if (::getsockname(static_cast<SOCKET>(value), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
        return std::to_string(ntohs(addr.sin_port)) == what;
    }
    return false;
}

// The device type behind a handle (FILE_DEVICE_NULL for the null device), "none" when the
// handle has none. GetFileType alone cannot tell the null device from a console.
std::string device_of(HANDLE h) {
    if (!h || h == INVALID_HANDLE_VALUE) return "none";
    IO_STATUS_BLOCK io{};
    FILE_FS_DEVICE_INFORMATION info{};
    if (!NT_SUCCESS(::NtQueryVolumeInformationFile(h, &io, &info, sizeof info, FileFsDeviceInformation)))
        return "none";
    return std::to_string(info.DeviceType);
}

}  // namespace

int wmain() {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self, n);
    folder.resize(folder.rfind(L'\\') + 1);

    std::string record = "command_line=" + narrow(::GetCommandLineW()) + "\n";
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    record += "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) record += "arg" + std::to_string(i) + "=" + narrow(argv[i]) + "\n";
    record += std::string("console_window=") + (::GetConsoleWindow() ? "1" : "0") + "\n";
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = ::GetStdHandle(which);
        const std::string tag = "std" + std::to_string(-static_cast<int>(which) - 10);
        record += tag + "_device=" + device_of(h) + "\n";
        if (which == STD_INPUT_HANDLE) continue;
        // Whoever holds the other end of this handle sees the line.
        static const char line[] = "installer stand-in output\n";
        DWORD written = 0;
        const bool wrote = h && h != INVALID_HANDLE_VALUE &&
                           ::WriteFile(h, line, sizeof line - 1, &written, nullptr) && written == sizeof line - 1;
        record += tag + "_wrote=" + (wrote ? "1" : "0") + "\n";
    }
    if (FILE* f = _wfopen((folder + L"handles.txt").c_str(), L"r")) {
        char kind[32], name[64], what[512];
        unsigned long long value = 0;
        while (std::fscanf(f, "%31s %63s %llx %511s", kind, name, &value, what) == 4)
            record += std::string("holds_") + name + "=" + (holds(kind, value, what) ? "1" : "0") + "\n";
        std::fclose(f);
    }
    record += "pid=" + std::to_string(::GetCurrentProcessId()) + "\n";

    // Written whole, then renamed: the test never reads half a record.
    const std::wstring tmp = folder + L"record.tmp";
    if (FILE* f = _wfopen(tmp.c_str(), L"wb")) {
        std::fwrite(record.data(), 1, record.size(), f);
        std::fclose(f);
        ::MoveFileExW(tmp.c_str(), (folder + L"record.txt").c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    for (int i = 0; i < 400 && ::GetFileAttributesW((folder + L"release").c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        ::Sleep(50);
    return 0;
}
