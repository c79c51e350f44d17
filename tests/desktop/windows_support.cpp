/*
 * Runs child programs for the tests and converts text between UTF-8 and the UTF-16 that Windows
 * calls take. Process does its work in the constructor: it builds a command line and an
 * environment block, opens the output files and launches the program. The process handle it keeps
 * is what wait polls and the destructor finally closes; a failed launch leaves it null, which both
 * check first.
 */
#include "desktop/windows_support.h"

#include <cstdlib>
#include <stdexcept>

namespace tv::test::win {

std::wstring wide(const std::string& utf8) {
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    // The length from the first call counts the terminating null: "abc" gives n = 4 and a string
    // of 3. An empty or failed conversion ends as an empty string.
    std::wstring out(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
    if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), n);
    return out;
}

std::string path_from_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return {};
    std::string path = value;
    return path[0] == '/' ? "Z:" + path : path;
}

std::string own_folder() {
    wchar_t buf[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring path(buf, n);
    auto pos = path.find_last_of(L"\\/");
    // Drops the last separator too, so "Z:\t\a.exe" gives "Z:\t".
    std::wstring folder = path.substr(0, pos);
    int len = ::WideCharToMultiByte(CP_UTF8, 0, folder.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
    if (len > 1) ::WideCharToMultiByte(CP_UTF8, 0, folder.c_str(), -1, out.data(), len, nullptr, nullptr);
    return out;
}

Process::Process(const std::string& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& out_file,
                 const std::string& err_file, const std::string& tail) {
    // Quoted only where needed, as the updater starts the installer (test arguments hold no quote).
    auto quoted = [](const std::wstring& a) {
        return a.empty() || a.find_first_of(L" \t") != std::wstring::npos ? L"\"" + a + L"\"" : a;
    };
    std::wstring line = quoted(wide(exe));
    for (const auto& a : args) line += L" " + quoted(wide(a));
    if (!tail.empty()) line += L" " + wide(tail);
    // Our environment, with the given variables replaced.
    std::map<std::wstring, std::wstring> vars;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
            std::wstring entry = p;
            // Searching from index 1 keeps entries whose name itself starts with '=': "=C:=C:\dir"
            // splits into "=C:" and "C:\dir".
            auto eq = entry.find(L'=', 1);
            if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [k, v] : env) vars[wide(k)] = wide(v);
    std::wstring block;
    for (const auto& [k, v] : vars) block += k + L"=" + v + L'\0';
    // Each entry ends in a null and one more ends the block, as in "A=1\0B=2\0\0".
    block += L'\0';

    // TRUE makes the file handles inheritable; the child gets them only because CreateProcessW
    // below is also told to inherit.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = ::CreateFileW(wide(out_file).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               CREATE_ALWAYS, 0, nullptr);
    HANDLE err = ::CreateFileW(wide(err_file).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer.
    if (::CreateProcessW(wide(exe).c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                         block.data(), nullptr, &si, &pi)) {
        ::CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        pid_ = pi.dwProcessId;
    }
    // The child holds its own inherited copies, so ours can go whether or not it started.
    if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) ::CloseHandle(err);
}

Process::~Process() {
    if (!process_) return;
    // A zero timeout only asks whether it still runs. Termination is asynchronous, hence the
    // second wait, up to five seconds.
    if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        ::TerminateProcess(process_, 99);
        ::WaitForSingleObject(process_, 5000);
    }
    ::CloseHandle(process_);
}

// Running out of time leaves the program running, so wait can be called again.
long Process::wait(double seconds) {
    if (!process_) return -1;
    if (::WaitForSingleObject(process_, static_cast<DWORD>(seconds * 1000)) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return static_cast<long>(code);
}

}  // namespace tv::test::win
