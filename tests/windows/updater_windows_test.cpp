// The updater's Windows side under wine: WinHTTP against the Linux test HTTPS server, SHA-256
// through BCrypt, and the installer launch. Started by updater_under_wine_test.cpp, which runs the
// server and passes TV_TEST_HTTPS (its https://127.0.0.1:PORT) and TV_TEST_CA (its authority's
// certificate); the authority is trusted in this wine prefix's CurrentUser root store only.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <winioctl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "update/updater.h"

namespace tv::update {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string base() { return env("TV_TEST_HTTPS"); }

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Paths cross into the updater as UTF-8 with '/' separators, as everywhere inside the program.
std::string utf8(const fs::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// As Windows writes the path, with backslashes.
std::string native_utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

void write_all(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The server's "payload.bin": a million "a", whose digest is a published test vector.
constexpr const char* MILLION_A = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
constexpr uint64_t PAYLOAD_SIZE = 1000000;

// Trusts the test authority in this prefix, the way a user's machine trusts a public one.
class TrustTestAuthority : public ::testing::Environment {
public:
    void SetUp() override {
        if (env("TV_TEST_CA").empty()) return;  // the launch tests need no server
        const std::string pem = read_all(env("TV_TEST_CA"));
        ASSERT_FALSE(pem.empty()) << "TV_TEST_CA";
        DWORD size = 0;
        ASSERT_TRUE(::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                                           nullptr));
        std::string der(size, '\0');
        ASSERT_TRUE(::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER,
                                           reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr));
        HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        ASSERT_NE(store, nullptr);
        EXPECT_TRUE(::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                       reinterpret_cast<const BYTE*>(der.data()), size,
                                                       CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        ::CertCloseStore(store, 0);
    }
};
const auto* const trust = ::testing::AddGlobalTestEnvironment(new TrustTestAuthority);

struct Download : ::testing::Test {
    void SetUp() override {
        if (base().empty()) GTEST_SKIP() << "run by windows_program_tests";
        folder = fs::temp_directory_path() / ("tv-update-" + std::to_string(::GetCurrentProcessId()));
        fs::create_directories(folder);
        dest = utf8(folder / "Tarrowvane-Setup-3.6.0.exe");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // The error text of a download, "ok" when it succeeded.
    std::string outcome(const std::string& url, const std::string& digest = MILLION_A, int timeout = TIMEOUT,
                        const std::atomic<bool>* cancel = nullptr) {
        try {
            download_installer(url, dest, digest, {}, RequestOptions{"", timeout, cancel});
        } catch (const HashMismatchError& e) {
            return std::string("mismatch: ") + e.what();
        } catch (const DownloadError& e) {
            return e.what();
        }
        return "ok";
    }
    fs::path folder;
    std::string dest;
};

TEST_F(Download, WinHttpFetchesWithProgressAndBCryptVerifies) {
    struct Case {
        std::string path;
        uint64_t announced;
    };
    const std::string ten_redirects = [] {
        std::string p;
        for (int i = 0; i < 10; ++i) p += "/redirect";
        return p;
    }();
    const Case cases[] = {
        {"/ua/payload.bin", PAYLOAD_SIZE},                       // our User-Agent, or a 403
        {"/chunked/payload.bin", 0},                             // no length announced
        {ten_redirects + "/files/payload.bin", PAYLOAD_SIZE},    // the most redirects allowed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::pair<uint64_t, uint64_t>> calls;
        bool partial_beside = false;  // the body goes to a file in the destination's folder
        EXPECT_TRUE(download_installer(base() + c.path, dest, MILLION_A,
                                       [&](uint64_t r, uint64_t t) {
                                           if (calls.empty()) {
                                               for (const auto& e : fs::directory_iterator(folder))
                                                   partial_beside |= e.path().filename().string().rfind(
                                                                         ".Tarrowvane-download-", 0) == 0;
                                           }
                                           calls.emplace_back(r, t);
                                       },
                                       RequestOptions{}));
        EXPECT_TRUE(partial_beside);
        EXPECT_EQ(fs::file_size(dest), PAYLOAD_SIZE);
        ASSERT_FALSE(calls.empty());
        uint64_t last = 0;
        for (auto [r, t] : calls) {
            EXPECT_GT(r, last);
            EXPECT_LE(r - last, CHUNK_SIZE);
            EXPECT_EQ(t, c.announced);
            last = r;
        }
        EXPECT_EQ(last, PAYLOAD_SIZE);
        fs::remove(dest);
    }
    // BCrypt's digest against published vectors, in either case; nothing trimmed.
    write_all(folder / "abc", "abc");
    write_all(folder / "empty", "");
    EXPECT_TRUE(verify_sha256(utf8(folder / "abc"),
                              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    EXPECT_TRUE(verify_sha256(utf8(folder / "empty"),
                              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_FALSE(verify_sha256(utf8(folder / "abc"),
                               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad "));
    EXPECT_THROW(verify_sha256(utf8(folder / "missing"), MILLION_A), std::system_error);
}

TEST_F(Download, FailuresDeleteTheFileAndSayWhichSideFailed) {
    std::string eleven_redirects;
    for (int i = 0; i < 11; ++i) eleven_redirects += "/redirect";
    const std::string port = base().substr(base().rfind(':'));
    struct Case {
        std::string url;
        std::string starts_with;
        int timeout = TIMEOUT;
    };
    const Case cases[] = {
        {base() + "/status/404", "Download failed: HTTP status 404"},
        {base() + eleven_redirects + "/files/payload.bin", "Download failed: "},
        {base() + "/redirect-http/files/payload.bin", "Download failed: "},  // https only, redirects too
        {"http://127.0.0.1" + port + "/files/payload.bin", "Download failed: only https is allowed"},
        // The certificate names 127.0.0.1, not this host name.
        {"https://localhost" + port + "/files/payload.bin", "Download failed: "},
        {base() + "/files/payload.bin", "mismatch: SHA-256 verification failed"},  // see the digest below
        {base() + "/stall/payload.bin", "Download error: no data received for 2 seconds", 2},
        {base() + "/hang", "Download error: no data received for 2 seconds", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        write_all(dest, "left by an earlier attempt");
        const auto t0 = std::chrono::steady_clock::now();
        const std::string digest = c.starts_with.rfind("mismatch", 0) == 0 ? std::string(64, '0') : MILLION_A;
        const std::string text = outcome(c.url, digest, c.timeout);
        EXPECT_EQ(text.rfind(c.starts_with, 0), 0u) << text;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(c.timeout * 3));
        EXPECT_FALSE(fs::exists(dest));
        // Nothing else is left in the folder either (no partial file).
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

TEST_F(Download, CancellingEndsABlockedRequestWithinAboutASecond) {
    for (const std::string path : {"/hang", "/stall/payload.bin"}) {
        SCOPED_TRACE(path);
        std::atomic<bool> cancel{false};
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            cancel = true;
        });
        const auto t0 = std::chrono::steady_clock::now();
        const std::string text = outcome(base() + path, MILLION_A, TIMEOUT, &cancel);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        canceller.join();
        EXPECT_NE(text.find("request cancelled"), std::string::npos) << text;
        EXPECT_LT(took, 3.0);
        EXPECT_FALSE(fs::exists(dest));
    }
}

TEST_F(Download, ManifestCheckThroughWinHttp) {
    auto info = check_for_update(base() + "/ua/manifest.json", APP_VERSION);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->version, "3.6.0");
    EXPECT_EQ(info->sha256, MILLION_A);
    EXPECT_EQ(info->release_notes, "Notes");
    EXPECT_FALSE(check_for_update(base() + "/status/500", APP_VERSION).has_value());
    // Its installer address, through the same request.
    EXPECT_EQ(outcome(info->installer_url, info->sha256), "ok");
}

// ---- installer launch ----

std::wstring module_folder() {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    return path.substr(0, path.rfind(L'\\') + 1);
}

std::map<std::string, std::string> read_record(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < 1000 && !fs::exists(folder / "record.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::istringstream lines(read_all(folder / "record.txt"));
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Whether the process is still running after `wait_ms`.
bool still_running(const std::string& pid, DWORD wait_ms = 0) {
    if (pid.empty()) return false;
    HANDLE p = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid)));
    if (!p) return false;
    const bool running = ::WaitForSingleObject(p, wait_ms) == WAIT_TIMEOUT;
    ::CloseHandle(p);
    return running;
}

struct Launch : ::testing::Test {
    void SetUp() override {
        // A folder with a blank and a letter outside ASCII: the path stays one argument.
        static int count = 0;
        folder = fs::temp_directory_path() / fs::path(L"tv launch \u00e9 " + std::to_wstring(::GetCurrentProcessId()) +
                                                      L"-" + std::to_wstring(++count));
        fs::create_directories(folder);
        installer = folder / "Tarrowvane-Setup-3.6.0.exe";
        fs::copy_file(fs::path(module_folder() + L"update_installer_stand_in.exe"), installer);

        // Handles a careless launch would hand on: an inheritable file and socket, and the files
        // that stand for our standard output and error (whatever the test's own are connected to,
        // the null device among them).
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        file = ::CreateFileW((folder / "inherit-marker").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                             0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        for (auto& [h, name] : {std::pair{&our_out, L"our-stdout"}, std::pair{&our_err, L"our-stderr"}}) {
            *h = ::CreateFileW((folder / name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               CREATE_ALWAYS, 0, nullptr);
            ASSERT_NE(*h, INVALID_HANDLE_VALUE);
        }
        WSADATA wsa;
        ::WSAStartup(MAKEWORD(2, 2), &wsa);
        sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);  // inheritable by default
        ASSERT_NE(sock, INVALID_SOCKET);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        int len = sizeof addr;
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
        std::ostringstream handles;
        handles << std::hex << "file marker " << reinterpret_cast<uintptr_t>(file) << " inherit-marker\n"
                << "file stdout " << reinterpret_cast<uintptr_t>(our_out) << " our-stdout\n"
                << "file stderr " << reinterpret_cast<uintptr_t>(our_err) << " our-stderr\n"
                << "socket listener " << static_cast<uintptr_t>(sock) << std::dec << " " << ntohs(addr.sin_port)
                << "\n";
        write_all(folder / "handles.txt", handles.str());
    }
    void TearDown() override {
        write_all(folder / "release", "");
        for (HANDLE h : {file, our_out, our_err})
            if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        if (sock != INVALID_SOCKET) ::closesocket(sock);
        // A running program's file cannot be deleted: the stand-in ends first.
        EXPECT_FALSE(still_running(record["pid"], 10000));
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    void wait_for_record() { record = read_record(folder); }
    std::map<std::string, std::string> record;
    fs::path folder, installer;
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE our_out = INVALID_HANDLE_VALUE, our_err = INVALID_HANDLE_VALUE;
    SOCKET sock = INVALID_SOCKET;
};

TEST_F(Launch, TheCheckSeesHandlesThatAreInherited) {
    // The stand-in's own check, against a launch that hands everything on, our output included.
    std::wstring line = L"\"" + installer.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = our_out;
    si.hStdOutput = our_out;
    si.hStdError = our_err;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(installer.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                                 &pi));
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    wait_for_record();
    EXPECT_EQ(record["holds_marker"], "1");
    EXPECT_EQ(record["holds_listener"], "1");
    EXPECT_EQ(record["holds_stdout"], "1");
    EXPECT_EQ(record["holds_stderr"], "1");
    EXPECT_NE(record["std1_device"], std::to_string(FILE_DEVICE_NULL));
    EXPECT_EQ(record["std1_wrote"], "1");
    EXPECT_EQ(read_all(folder / "our-stdout"), "installer stand-in output\n");
    EXPECT_EQ(read_all(folder / "our-stderr"), "installer stand-in output\n");
}

TEST_F(Launch, StartsDetachedWithTheSwitchesNoConsoleWindowAndNoHandleOfOurs) {
    // Our standard handles are files of our own for the launch, so that a child handed them is
    // seen whatever the test's own output is connected to.
    const HANDLE std_out = ::GetStdHandle(STD_OUTPUT_HANDLE), std_err = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, our_out);
    ::SetStdHandle(STD_ERROR_HANDLE, our_err);
    const auto t0 = std::chrono::steady_clock::now();
    const bool launched = run_installer(utf8(installer));
    const auto took = std::chrono::steady_clock::now() - t0;
    ::SetStdHandle(STD_OUTPUT_HANDLE, std_out);
    ::SetStdHandle(STD_ERROR_HANDLE, std_err);
    EXPECT_TRUE(launched);
    EXPECT_LT(took, std::chrono::seconds(10));  // does not wait (the stand-in lives 20 s)
    wait_for_record();
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record["argc"], "4") << record["command_line"];
    EXPECT_EQ(record["arg0"], native_utf8(installer));
    EXPECT_EQ(record["arg1"], "/VERYSILENT");
    EXPECT_EQ(record["arg2"], "/SUPPRESSMSGBOXES");
    EXPECT_EQ(record["arg3"], "/NORESTART");
    EXPECT_EQ(record["console_window"], "0");
    EXPECT_EQ(record["holds_marker"], "0");
    EXPECT_EQ(record["holds_listener"], "0");
    EXPECT_EQ(record["holds_stdout"], "0");
    EXPECT_EQ(record["holds_stderr"], "0");
    // Its input and output are the null device, which takes what it writes; none of it reaches us.
    EXPECT_EQ(record["std0_device"], std::to_string(FILE_DEVICE_NULL));
    for (const char* tag : {"std1", "std2"}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(record[std::string(tag) + "_device"], std::to_string(FILE_DEVICE_NULL));
        EXPECT_EQ(record[std::string(tag) + "_wrote"], "1");
    }
    EXPECT_EQ(read_all(folder / "our-stdout"), "");
    EXPECT_EQ(read_all(folder / "our-stderr"), "");
    EXPECT_TRUE(still_running(record["pid"]));
}

TEST_F(Launch, AMissingInstallerIsFalseWithAnErrorLine) {
    tv::log::Capture cap;
    EXPECT_FALSE(run_installer(utf8(folder / "missing.exe")));
    EXPECT_TRUE(cap.contains(" - updater - ERROR - Failed to launch installer"));
}

}  // namespace
}  // namespace tv::update
