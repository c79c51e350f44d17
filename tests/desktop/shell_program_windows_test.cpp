// The shipped tarrowvane.exe (no console, nothing logged) with its tray shell, installed as users
// have it (its pages beside it), under wine with a display, judged by what a user sees: the page
// opens in the browser (a recording stand-in for it), a second start shows the message box and
// exits 0, the tray menu switches start with Windows, and "Quit" (or the session's end) stops the
// services in order: the ports answer no more, the lock is let go, the exit status is 0. Run by
// scripts/test-windows-desktop.sh, which sets TV_WINDOWS_EXE (the shipped program), TV_SOURCE_DIR
// and TV_BROWSER_LOG and makes the prefix's browser the recorder.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "desktop/autostart.h"
#include "desktop/constants.h"
#include "desktop/ready_probe.h"
#include "desktop/tray_windows.h"
#include "desktop/windows_support.h"
#include "platform/utf16_windows.h"
#include "support/support.h"

namespace tv::desktop {
namespace {

namespace fs = std::filesystem;
using test::win::eventually;
using test::win::wide;

fs::path u8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Whether another process holds a lock on any byte of the file (the running instance's lock).
bool lock_held(const std::string& path) {
    HANDLE f = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED all{};
    const bool free = ::LockFileEx(f, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &all);
    if (free) ::UnlockFileEx(f, 0, MAXDWORD, MAXDWORD, &all);
    ::CloseHandle(f);
    return !free;
}

// Notification-area icons shown. Wine's X11 driver, without a system tray on the display, shows
// each icon as a window of its own inside its "Wine System Tray" window.
size_t tray_icons() {
    size_t n = 0;
    if (HWND area = ::FindWindowW(L"__winex11_standalone_tray", nullptr)) {
        ::EnumChildWindows(
            area,
            [](HWND icon, LPARAM count) -> BOOL {
                wchar_t cls[32] = {};
                ::GetClassNameW(icon, cls, 32);
                if (std::wstring(cls) == L"__winex11_tray_icon" && ::IsWindowVisible(icon))
                    ++*reinterpret_cast<size_t*>(count);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&n));
    }
    return n;
}

bool port_free(int port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::closesocket(s);
    return ok;
}

// One user's profile (roaming and local application data), the program installed in it, and the
// program's ports.
struct ProgramFixture : ::testing::Test {
    test::TempDir profile;
    const std::string shipped = test::win::path_from_env("TV_WINDOWS_EXE");
    const std::string source = test::win::path_from_env("TV_SOURCE_DIR");
    const std::string installed = profile.path() + "/Local/Programs/Tarrowvane";
    const std::string exe = installed + "/tarrowvane.exe";
    const std::string browser_log = test::win::path_from_env("TV_BROWSER_LOG");
    const int web = test::free_port();
    const int ingest = test::free_port();
    const std::string page = "http://127.0.0.1:" + std::to_string(web) + "/";
    const std::string folder = profile.path() + "/Roaming/Tarrowvane";
    // The shell's own Startup folder (not under APPDATA): the program asks the shell for it.
    const std::string startup = [] {
        const std::string link = autostart_entry_path();
        return link.substr(0, link.rfind('/'));
    }();

    const std::string lock = folder + "/tarrowvane.lock";

    void SetUp() override {
        if (shipped.empty() || source.empty() || browser_log.empty())
            GTEST_SKIP() << "run by scripts/test-windows-desktop.sh";
        fs::create_directories(u8(startup));
        // As the installer lays it out: the program with its pages beside it.
        fs::create_directories(u8(installed));
        fs::copy_file(u8(shipped), u8(exe));
        for (const auto& page : fs::directory_iterator(u8(source + "/web"))) {
            if (page.is_regular_file()) fs::copy_file(page.path(), u8(installed) / page.path().filename());
        }
    }

    std::unique_ptr<test::win::Process> start(const std::string& tag, std::vector<std::string> args = {},
                                              int web_port = 0) {
        std::map<std::string, std::string> env{{"APPDATA", profile.path() + "/Roaming"},
                                               {"LOCALAPPDATA", profile.path() + "/Local"},
                                               {"TARROWVANE_WEB_PORT", std::to_string(web_port ? web_port : web)},
                                               {"TARROWVANE_INGEST_PORT", std::to_string(ingest)}};
        auto p = std::make_unique<test::win::Process>(exe, args, env, profile.file(tag + ".out"),
                                                      profile.file(tag + ".err"));
        EXPECT_TRUE(p->started()) << exe;
        return p;
    }
    size_t page_opened() const { return count_of(test::read_file(browser_log), page); }

    bool serving() const { return probe_status(web, 1.0) == 200; }
    static HWND tray() { return ::FindWindowW(TRAY_WINDOW_CLASS, nullptr); }
    static void command(UINT id) { ::PostMessageW(tray(), WM_COMMAND, MAKEWPARAM(id, 0), 0); }
    // What is left once the program has ended in order: nothing answers, nothing is held.
    void expect_ended_in_order() const {
        EXPECT_EQ(tray(), nullptr);
        EXPECT_TRUE(eventually(10, [] { return tray_icons() == 0; }));
        EXPECT_TRUE(port_free(web));
        EXPECT_TRUE(port_free(ingest));
        EXPECT_FALSE(fs::exists(u8(lock)));
    }
};

TEST_F(ProgramFixture, OpensThePageRefusesASecondStartAndQuitsFromTheTray) {
    auto first = start("first");
    ASSERT_TRUE(eventually(60, [&] { return serving(); }));
    ASSERT_TRUE(eventually(20, [&] { return tray() != nullptr; }));
    EXPECT_TRUE(eventually(20, [&] { return tray_icons() == 1; }));
    EXPECT_TRUE(eventually(20, [&] { return page_opened() == 1; })) << test::read_file(browser_log);
    EXPECT_TRUE(lock_held(lock));

    {
        // The second start, for another web port: the message box, then the running instance's
        // page (not its own), then status 0.
        auto second = start("second", {}, test::free_port());
        HWND box = nullptr;
        ASSERT_TRUE(eventually(30, [&] { return (box = ::FindWindowW(L"#32770", L"Tarrowvane")) != nullptr; }));
        wchar_t text[256] = {};
        ::GetDlgItemTextW(box, 0xFFFF, text, 256);
        EXPECT_NE(std::wstring(text).find(L"Tarrowvane is already running."), std::wstring::npos);
        EXPECT_NE(std::wstring(text).find(L"Check your system tray."), std::wstring::npos);
        // Nothing else happens while the box waits for the user.
        EXPECT_EQ(second->wait(0.5), -1);
        ::PostMessageW(box, WM_CLOSE, 0, 0);
        EXPECT_EQ(second->wait(30), 0);
        EXPECT_TRUE(eventually(20, [&] { return page_opened() == 2; }));
    }
    EXPECT_TRUE(serving());
    EXPECT_TRUE(lock_held(lock));

    // "Start with Windows" from the menu: on writes the shortcut and stores the choice, off again.
    const std::string link = startup + "/Tarrowvane.lnk";
    command(CMD_START_WITH_WINDOWS);
    EXPECT_TRUE(eventually(20, [&] { return fs::exists(u8(link)); }));
    EXPECT_NE(test::read_file(folder + "/tarrowvane_config.json").find("\"startup_enabled\": true"),
              std::string::npos);
    command(CMD_START_WITH_WINDOWS);
    EXPECT_TRUE(eventually(20, [&] { return !fs::exists(u8(link)); }));

    // "Quit": the controller stops, the process ends, the ports and the lock are free.
    const ULONGLONG asked = ::GetTickCount64();
    command(CMD_QUIT);
    EXPECT_EQ(first->wait(30), 0);
    EXPECT_LT(::GetTickCount64() - asked, 10000u);
    expect_ended_in_order();
}

TEST_F(ProgramFixture, SessionEndStopsTheServicesBeforeItIsAnswered) {
    auto program = start("logoff", {"--minimized"});
    ASSERT_TRUE(eventually(60, [&] { return serving() && tray() != nullptr; }));
    // The system may end the process as soon as the window has answered: by then the services
    // must have stopped in order (their ports closed).
    DWORD_PTR answer = 0;
    ASSERT_NE(::SendMessageTimeoutW(tray(), WM_ENDSESSION, TRUE, 0, SMTO_BLOCK, 30000, &answer), 0);
    EXPECT_TRUE(port_free(web));
    EXPECT_TRUE(port_free(ingest));
    EXPECT_EQ(program->wait(30), 0);
    expect_ended_in_order();
}

// Another program's messages: a polite close (taskkill without /f sends WM_CLOSE to the process's
// windows; an installer does the same) quits in order, as the tray's "Quit" does; a stray message
// in the window's own range does nothing.
TEST_F(ProgramFixture, ClosedByAnotherProgramQuitsInOrder) {
    auto program = start("closed", {"--minimized"});
    ASSERT_TRUE(eventually(60, [&] { return serving() && tray() != nullptr; }));
    // A stray post of the window's wake-up message from another program carries nothing to run.
    ::PostMessageW(tray(), WM_APP + 2, 0, static_cast<LPARAM>(0x5A5A5A5A));
    ::PostMessageW(tray(), WM_APP + 2, 0, 0);
    ::Sleep(200);
    EXPECT_TRUE(serving());
    EXPECT_EQ(program->wait(0), -1);
    test::win::Process taskkill("C:\\windows\\system32\\taskkill.exe", {"/pid", std::to_string(program->pid())}, {},
                                profile.file("taskkill.out"), profile.file("taskkill.err"));
    ASSERT_TRUE(taskkill.started());
    EXPECT_EQ(taskkill.wait(30), 0) << test::read_file(profile.file("taskkill.out"));
    EXPECT_EQ(program->wait(30), 0);
    expect_ended_in_order();
}

// While it starts (here a listener of another program takes the port, so start-up ends in the
// failure box), the tray window answers messages: the system and other programs are not held up.
TEST_F(ProgramFixture, MessagesAreHandledWhileItWaitsForItsService) {
    SOCKET taken = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(web));
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 16), 0);
    auto program = start("waiting", {"--minimized"});
    ASSERT_TRUE(eventually(60, [&] { return tray() != nullptr; }));
    DWORD_PTR answer = 0;
    EXPECT_NE(::SendMessageTimeoutW(tray(), WM_NULL, 0, 0, SMTO_NORMAL, 3000, &answer), 0);
    // A close during the wait quits in order too.
    ::PostMessageW(tray(), WM_CLOSE, 0, 0);
    EXPECT_EQ(program->wait(30), 0);
    ::closesocket(taken);
    EXPECT_FALSE(fs::exists(u8(lock)));
}

// The message box of the shipped program titled "Tarrowvane" and its text, once one shows.
std::wstring box_text(HWND* box) {
    if (!(*box = ::FindWindowW(L"#32770", L"Tarrowvane"))) return {};
    wchar_t text[1024] = {};
    ::GetDlgItemTextW(*box, 0xFFFF, text, 1024);
    return text;
}

// Another program listening on `port` (it never answers) for the test's life.
struct TakenPort {
    explicit TakenPort(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<u_short>(port));
        taken = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 16) == 0;
    }
    ~TakenPort() { ::closesocket(s); }
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    bool taken = false;
};

// A taken web port ends the service thread at once, and the box says so then, not when the
// readiness wait would have run out.
TEST_F(ProgramFixture, ATakenWebPortIsToldAtOnce) {
    TakenPort other(web);
    ASSERT_TRUE(other.taken);
    auto program = start("taken", {"--minimized"});
    // The tray window is made just before the services start.
    ASSERT_TRUE(eventually(60, [&] { return tray() != nullptr; }));
    const ULONGLONG started = ::GetTickCount64();
    HWND box = nullptr;
    std::wstring text;
    ASSERT_TRUE(eventually(30, [&] { return !(text = box_text(&box)).empty(); }));
    const double after = static_cast<double>(::GetTickCount64() - started) / 1000;
    std::printf("failure box %.2f s after the services started (the readiness wait is %.0f s)\n", after,
                READY_TIMEOUT_S);
    EXPECT_LT(after, READY_TIMEOUT_S);
    EXPECT_NE(text.find(L"could not start its control service on port " + std::to_wstring(web)), std::wstring::npos)
        << platform::win::narrow(text);
    ::PostMessageW(box, WM_CLOSE, 0, 0);
    command(CMD_QUIT);
    EXPECT_EQ(program->wait(30), 0);
    EXPECT_FALSE(fs::exists(u8(lock)));
}

// Whether a balloon notification shows (wine shows it as a balloon tooltip of the tray).
bool balloon_shown() {
    bool shown = false;
    ::EnumWindows(
        [](HWND w, LPARAM out) -> BOOL {
            wchar_t cls[32] = {};
            ::GetClassNameW(w, cls, 32);
            if (std::wstring(cls) == L"tooltips_class32" && ::IsWindowVisible(w) &&
                (::GetWindowLongW(w, GWL_STYLE) & TTS_BALLOON))
                *reinterpret_cast<bool*>(out) = true;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&shown));
    return shown;
}

// A taken ingest port on a minimised start, which shows no page: the icon says that encoders
// cannot publish; the page stays closed and the pages are served.
TEST_F(ProgramFixture, ATakenIngestPortIsToldOnAMinimisedStart) {
    TakenPort other(ingest);
    ASSERT_TRUE(other.taken);
    auto program = start("ingest", {"--minimized"});
    ASSERT_TRUE(eventually(60, [&] { return serving() && tray() != nullptr; }));
    EXPECT_TRUE(eventually(20, [] { return balloon_shown(); }));
    EXPECT_EQ(page_opened(), 0u);
    command(CMD_QUIT);
    EXPECT_EQ(program->wait(30), 0);
}

// A lock file that cannot be opened is no running copy: the box names the file and what is wrong,
// and the program ends with status 1.
TEST_F(ProgramFixture, ALockFileThatCannotBeOpenedIsNamed) {
    fs::create_directories(u8(lock + "/inside"));
    auto program = start("lockdir");
    HWND box = nullptr;
    std::wstring text;
    ASSERT_TRUE(eventually(60, [&] { return !(text = box_text(&box)).empty(); }));
    std::string native = lock;
    std::replace(native.begin(), native.end(), '/', '\\');
    EXPECT_EQ(text, wide("Tarrowvane could not start.\n\ncannot open the lock file " + native +
                         ": a folder stands in its place"));
    ::PostMessageW(box, WM_CLOSE, 0, 0);
    EXPECT_EQ(program->wait(30), 1);
    EXPECT_EQ(tray(), nullptr);
    EXPECT_FALSE(serving());
}

// "Start with Windows" when the shortcut cannot be written (no Startup folder, which the program
// never creates): the setting stores off, not on, no shortcut appears, and the icon says so.
TEST_F(ProgramFixture, StartWithWindowsThatCannotBeWrittenIsStoredOff) {
    fs::remove_all(u8(startup));
    auto program = start("nostartup", {"--minimized"});
    ASSERT_TRUE(eventually(60, [&] { return serving() && tray() != nullptr; }));
    ASSERT_TRUE(eventually(20, [&] { return tray_icons() == 1; }));
    const std::string config = folder + "/tarrowvane_config.json";
    command(CMD_START_WITH_WINDOWS);
    EXPECT_TRUE(eventually(20, [&] {
        return test::read_file(config).find("\"startup_enabled\": false") != std::string::npos;
    })) << test::read_file(config);
    EXPECT_FALSE(fs::exists(u8(startup + "/Tarrowvane.lnk")));
    EXPECT_TRUE(eventually(20, [] { return balloon_shown(); }));
    command(CMD_QUIT);
    EXPECT_EQ(program->wait(30), 0);
    expect_ended_in_order();
}

TEST_F(ProgramFixture, MinimizedStartOpensNoPageUntilShow) {
    auto program = start("minimized", {"--minimized"});
    ASSERT_TRUE(eventually(60, [&] { return serving() && tray() != nullptr; }));
    // Hidden, it is reached through its icon, and a start without trouble says nothing.
    EXPECT_TRUE(eventually(20, [&] { return tray_icons() == 1; }));
    EXPECT_FALSE(eventually(2, [] { return balloon_shown(); }));
    // The menu's "Show" runs after start-up's own decision: one page, from Show.
    command(CMD_SHOW);
    ASSERT_TRUE(eventually(20, [&] { return page_opened() == 1; }));
    command(CMD_QUIT);
    EXPECT_EQ(program->wait(30), 0);
    expect_ended_in_order();
    ::Sleep(1000);  // a page opened at start-up would have been recorded by now
    EXPECT_EQ(page_opened(), 1u) << test::read_file(browser_log);
}

}  // namespace
}  // namespace tv::desktop
