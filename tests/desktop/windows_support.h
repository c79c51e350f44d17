// Helpers for the Windows shell's tests under wine: wide text, files, and programs started with an
// environment of their own.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace tv::test::win {

std::wstring wide(const std::string& utf8);
std::string path_from_env(const char* name);  // a Unix path in the variable becomes Z:/...

// The running test program's folder.
std::string own_folder();

// A program started with extra environment variables and its output in files. `tail` ends the
// command line unquoted (an installer's "/D=<folder>").
class Process {
public:
    Process(const std::string& exe, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& out_file, const std::string& err_file, const std::string& tail = {});
    ~Process();  // terminates it when still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return process_ != nullptr; }
    DWORD pid() const { return pid_; }
    // The exit code, or -1 when it has not ended within `seconds`.
    long wait(double seconds);

private:
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

// Polls `check` every 50 ms for up to `seconds`.
template <typename Check>
bool eventually(double seconds, Check check) {
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
    for (;;) {
        if (check()) return true;
        if (::GetTickCount64() >= deadline) return false;
        ::Sleep(50);
    }
}

}  // namespace tv::test::win
