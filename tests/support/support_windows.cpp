// Windows side of the test helpers. Peers (ffmpeg, nginx) run on the Linux side of the wine
// tests, so child processes are not offered here.
#include "support/support.h"

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace tv::test {
namespace {

void start_winsock() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup failed");
}

std::string narrow(const wchar_t* text) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    for (auto& c : out)
        if (c == '\\') c = '/';
    return out;
}

}  // namespace

int detail::system_free_port() {
    start_winsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::closesocket(s);
        throw std::runtime_error("bind failed");
    }
    int len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::closesocket(s);
    return ntohs(addr.sin_port);
}

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    wchar_t base[MAX_PATH + 1] = {};
    if (!::GetTempPathW(MAX_PATH + 1, base)) throw std::runtime_error("GetTempPath failed");
    std::string root = narrow(base);
    while (!root.empty() && root.back() == '/') root.pop_back();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = root + "/tvtest-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                std::to_string(::GetTickCount64()) + "-" + std::to_string(counter++);
        int n = ::MultiByteToWideChar(CP_UTF8, 0, candidate.c_str(), -1, nullptr, 0);
        std::wstring wide(static_cast<size_t>(n), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, candidate.c_str(), -1, wide.data(), n);
        if (::CreateDirectoryW(wide.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

Child::Child(std::vector<std::string> argv, const std::string&) {
    throw std::runtime_error("no child processes in the Windows tests: " + (argv.empty() ? "" : argv[0]));
}

Child::~Child() = default;
bool Child::running() { return false; }
int Child::wait(double) { return -1; }
int Child::stop(int, double) { return -1; }

bool wait_for_port(int port, double timeout_s) {
    start_winsock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<u_short>(port));
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::closesocket(s);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool have_program(const std::string&) { return false; }

std::optional<unsigned> posix_mode(const std::string&) { return std::nullopt; }

}  // namespace tv::test
