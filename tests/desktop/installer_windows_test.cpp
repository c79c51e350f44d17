// The installer made by makensis (from the shipped build), under wine: it installs silently with
// the updater's switches, per user, into the folder asked for, and starts the program; the
// program finds its pages beside itself and answers status. An update that cannot replace a file
// fails with the old version whole and the program running again; installing again closes the
// running copy in order (also one still stopping after its window has gone, never a second
// start's "already running" box), goes to the same folder and starts the program again, hidden
// as it ran; an older setup refuses and starts the program again; the uninstaller closes it too
// and removes, by name, what was installed with its downloads and its start-with-Windows
// shortcut and mark. A folder that cannot be written, or that holds a file of the user's by one
// of the installer's names, fails at once. Run by a user, the finish page starts the program,
// closing a running copy and replacing a newer version are asked first. The setup and the
// uninstaller carry the version. scripts/test-windows-desktop.sh sets TV_INSTALLER,
// TV_OLDER_INSTALLER (the same files as version 0.1.0) and TV_WINDOWS_EXE (the shipped program).
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cwchar>
#include <map>
#include <memory>
#include <vector>

#include "desktop/tray_windows.h"
#include "desktop/windows_support.h"
#include "support/support.h"
#include "update/version.h"

namespace tv::desktop {
namespace {

namespace fs = std::filesystem;
using test::win::eventually;

std::string known_folder(REFKNOWNFOLDERID id) {
    wchar_t* path = nullptr;
    std::string out;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path))) {
        int n = ::WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
        out.assign(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, path, -1, out.data(), n, nullptr, nullptr);
    }
    ::CoTaskMemFree(path);
    return out;
}

fs::path u8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string narrow(const std::wstring& w) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The running program, found by its tray window: its process (to wait on) and its file.
struct Running {
    HANDLE process = nullptr;
    DWORD pid = 0;
    std::string image;
    Running() = default;
    Running(const Running&) = delete;
    ~Running() {
        if (process) ::CloseHandle(process);
    }
    bool find() {
        HWND tray = ::FindWindowW(TRAY_WINDOW_CLASS, nullptr);
        if (!tray || !::GetWindowThreadProcessId(tray, &pid)) return false;
        process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (!process) return false;
        wchar_t path[MAX_PATH];
        DWORD n = MAX_PATH;
        if (::QueryFullProcessImageNameW(process, 0, path, &n)) image = narrow(std::wstring(path, n));
        return true;
    }
    // The exit code, or -1 when it has not ended within `seconds`.
    long wait(double seconds) {
        if (::WaitForSingleObject(process, static_cast<DWORD>(seconds * 1000)) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        ::GetExitCodeProcess(process, &code);
        return static_cast<long>(code);
    }
};

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
}

// The status line and body of one GET on the loopback address ("" when there was no reply).
std::string get(int port, const std::string& path) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    std::string reply;
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
        ::send(s, request.data(), static_cast<int>(request.size()), 0);
        char buf[4096];
        int n;
        while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
    ::closesocket(s);
    return reply;
}

// A text of a file's version resource (its first language), or "" without one.
std::string version_text(const std::string& file, const wchar_t* name) {
    const std::wstring path = test::win::wide(file);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::string block(size, '\0');
    if (!size || !::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return {};
    struct Translation {
        WORD language, code_page;
    }* translation = nullptr;
    UINT len = 0;
    if (!::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len) ||
        len < sizeof *translation)
        return {};
    wchar_t key[96];
    swprintf(key, 96, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language, translation->code_page, name);
    wchar_t* value = nullptr;
    if (!::VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&value), &len) || !len) return {};
    return narrow(std::wstring(value, len - 1));
}

// The program the installer started, asked to quit as its tray menu's "Quit" does.
void quit_started_program() {
    Running program;
    if (!program.find()) return;
    ::PostMessageW(::FindWindowW(TRAY_WINDOW_CLASS, nullptr), WM_CLOSE, 0, 0);
    EXPECT_EQ(program.wait(30), 0);
}

// Whether process `pid` shows a message box (a visible dialog window of its own).
bool shows_box(DWORD pid) {
    struct Search {
        DWORD pid;
        bool found = false;
    } search{pid};
    ::EnumWindows(
        [](HWND hwnd, LPARAM in) -> BOOL {
            auto* s = reinterpret_cast<Search*>(in);
            wchar_t cls[16] = {};
            ::GetClassNameW(hwnd, cls, 16);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(hwnd, &owner);
            if (owner != s->pid || std::wstring(cls) != L"#32770" || !::IsWindowVisible(hwnd)) return TRUE;
            s->found = true;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

constexpr const wchar_t* APPROVED_KEY =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\StartupFolder";

bool approved_value_present(const wchar_t* name) {
    return ::RegGetValueW(HKEY_CURRENT_USER, APPROVED_KEY, name, RRF_RT_ANY, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
}

void set_approved_value(const wchar_t* name) {
    const BYTE disabled[12] = {3};
    ::RegSetKeyValueW(HKEY_CURRENT_USER, APPROVED_KEY, name, REG_BINARY, disabled, sizeof disabled);
}

void append(const std::string& file, const std::string& text) {
    std::ofstream(u8(file), std::ios::app) << text;
}

// A file's bytes, by a path in any script ("" when it cannot be read).
std::string contents(const std::string& file) {
    std::ifstream in(u8(file), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string native_path(std::string path) {
    for (auto& c : path) c = c == '/' ? '\\' : c;
    return path;
}

// The installer's visible dialogs: its wizard (owned by nothing) and the message box it owns.
// Only its own count, by their caption ("Tarrowvane <version> Setup..." or "... Uninstall..."): a
// dialog of another program (the program's own error box, wine's crash report) is none of them.
std::vector<HWND> dialogs() {
    std::vector<HWND> found;
    ::EnumWindows(
        [](HWND hwnd, LPARAM out) -> BOOL {
            wchar_t cls[16] = {};
            ::GetClassNameW(hwnd, cls, 16);
            wchar_t caption[128] = {};
            ::GetWindowTextW(hwnd, caption, 128);
            const std::wstring title = caption;
            const bool ours = title.starts_with(L"Tarrowvane ") && (title.find(L" Setup") != std::wstring::npos ||
                                                                   title.find(L" Uninstall") != std::wstring::npos);
            if (std::wstring(cls) == L"#32770" && ::IsWindowVisible(hwnd) && ours)
                reinterpret_cast<std::vector<HWND>*>(out)->push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}
HWND wizard() {
    for (HWND d : dialogs())
        if (!::GetWindow(d, GW_OWNER)) return d;
    return nullptr;
}
HWND message_box() {
    for (HWND d : dialogs())
        if (::GetWindow(d, GW_OWNER)) return d;
    return nullptr;
}
// A control of the wizard's page whose text holds `text`, or nullptr.
HWND control_with(HWND dialog, const std::wstring& text) {
    struct Search {
        std::wstring text;
        HWND found = nullptr;
    } search{text};
    ::EnumChildWindows(
        dialog,
        [](HWND hwnd, LPARAM in) -> BOOL {
            auto* s = reinterpret_cast<Search*>(in);
            wchar_t buf[512] = {};
            ::GetWindowTextW(hwnd, buf, 512);
            if (std::wstring(buf).find(s->text) == std::wstring::npos) return TRUE;
            s->found = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}
// A click on one of the dialog's buttons (the wizard's "Next", "Install", "Finish" are id 1).
void click(HWND dialog, int id) {
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
}
std::wstring box_text(HWND box) {
    wchar_t text[1024] = {};
    ::GetDlgItemTextW(box, 0xFFFF, text, 1024);
    return text;
}

// A user runs the setup's wizard on `target` and leaves the folder page: a box says why (`why`
// is part of its text), the wizard stays on the page, and Cancel, with yes to quitting, ends it
// with a failure.
void expect_folder_page_refused(test::win::Process& wizard_run, const std::wstring& why) {
    ASSERT_TRUE(wizard_run.started());
    HWND page = nullptr, box = nullptr;
    ASSERT_TRUE(eventually(60, [&] { return (page = wizard()) && control_with(page, L"Destination Folder"); }));
    click(page, 1);
    ASSERT_TRUE(eventually(30, [&] { return (box = message_box()) != nullptr; }));
    EXPECT_NE(box_text(box).find(why), std::wstring::npos);
    click(box, IDOK);
    ASSERT_TRUE(eventually(30, [&] { return !message_box(); }));
    EXPECT_NE(control_with(wizard(), L"Destination Folder"), nullptr);
    click(wizard(), IDCANCEL);
    ASSERT_TRUE(eventually(30, [&] { return (box = message_box()) != nullptr; }));
    click(box, IDYES);
    EXPECT_NE(wizard_run.wait(60), 0);
}

// What a start that does not answer shows instead: the tray window, and each visible dialog (the
// program's own error box, wine's crash report) with its text.
std::string shown_instead() {
    std::string out = ::FindWindowW(TRAY_WINDOW_CLASS, nullptr) ? "tray window present" : "no tray window";
    ::EnumWindows(
        [](HWND hwnd, LPARAM to) -> BOOL {
            wchar_t cls[16] = {}, caption[128] = {};
            ::GetClassNameW(hwnd, cls, 16);
            ::GetWindowTextW(hwnd, caption, 128);
            if (std::wstring(cls) == L"#32770" && ::IsWindowVisible(hwnd))
                *reinterpret_cast<std::string*>(to) += "; dialog \"" + narrow(caption) + "\": " + narrow(box_text(hwnd));
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

// A loopback port bound (not listening) until released: no other program on the machine is given
// it meanwhile, neither by a bind to port 0 nor as a connection's own port. Not inherited: the
// installer started meanwhile (and the program it starts) would hold it on.
class HeldPort {
public:
    explicit HeldPort(int port)
        : socket_(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<u_short>(port));
        if (socket_ != INVALID_SOCKET && ::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            release();
    }
    ~HeldPort() { release(); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    void release() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }

private:
    SOCKET socket_;
};

constexpr const wchar_t* UNINSTALL_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarrowvane";

bool uninstall_key_present() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, UNINSTALL_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    ::RegCloseKey(key);
    return true;
}

// Each test starts without an installation that an earlier one left when it failed half-way:
// its uninstaller removes it (closing the program it started), and the registration goes anyway.
class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t folder[MAX_PATH] = {};
        DWORD size = sizeof folder;
        if (::RegGetValueW(HKEY_CURRENT_USER, UNINSTALL_KEY, L"InstallLocation", RRF_RT_REG_SZ, nullptr, folder,
                           &size) != ERROR_SUCCESS)
            return;
        const std::string uninstaller = narrow(folder) + "\\Uninstall.exe";
        if (fs::exists(u8(uninstaller))) {
            test::TempDir dir;
            test::win::Process uninstall(uninstaller, {"/S"}, {}, dir.file("un.out"), dir.file("un.err"));
            uninstall.wait(60);
            eventually(60, [] { return !uninstall_key_present(); });
        }
        ::RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY);
    }
};

TEST_F(Installer, InstallsWhereAskedRestartsTheProgramAndClosesARunningCopy) {
    const std::string setup = test::win::path_from_env("TV_INSTALLER");
    if (setup.empty()) GTEST_SKIP() << "run by scripts/test-windows-desktop.sh";
    test::TempDir dir;
    // A folder the user chose, with blanks and characters outside any one code page.
    const std::string folder = dir.path() + "/Zo\xC3\xAB \xC5\x81ukasz/Apps \xE6\x97\xA5/Tarrowvane";
    const std::string native = native_path(folder);
    const std::string default_folder = known_folder(FOLDERID_LocalAppData) + "\\Programs\\Tarrowvane";
    const std::string menu_link = known_folder(FOLDERID_Programs) + "\\Tarrowvane.lnk";
    const std::string downloads = known_folder(FOLDERID_LocalAppData) + "\\Tarrowvane\\updates";
    const std::string startup_link = known_folder(FOLDERID_Startup) + "\\Tarrowvane.lnk";
    // The program the installer starts inherits its environment: a profile and ports of its own.
    const int web = test::free_port(), ingest = test::free_port();
    const std::map<std::string, std::string> env{{"APPDATA", dir.path() + "/Roaming"},
                                                 {"LOCALAPPDATA", dir.path() + "/Local"},
                                                 {"TARROWVANE_WEB_PORT", std::to_string(web)},
                                                 {"TARROWVANE_INGEST_PORT", std::to_string(ingest)}};
    const std::string lock = dir.path() + "/Roaming/Tarrowvane/tarrowvane.lock";
    auto install = [&](const std::string& tag, std::vector<std::string> args, const std::string& tail) {
        test::win::Process p(setup, args, env, dir.file(tag + ".out"), dir.file(tag + ".err"), tail);
        EXPECT_TRUE(p.started());
        return p.wait(120);
    };
    auto serving = [&] { return get(web, "/api/status").rfind("HTTP/1.1 200", 0) == 0; };
    // The prefix's browser records each page it is asked to open.
    const std::string browser_log = test::win::path_from_env("TV_BROWSER_LOG");
    auto pages_opened = [&] {
        const std::string log = test::read_file(browser_log), page = "http://127.0.0.1:" + std::to_string(web) + "/";
        size_t n = 0;
        for (size_t at = log.find(page); at != std::string::npos; at = log.find(page, at + 1)) ++n;
        return n;
    };
    auto started_again = [&](Running& program, DWORD not_pid) {
        return eventually(60, [&] { return serving() && program.find() && program.pid != not_pid; });
    };

    // First installation, silent, into the chosen folder: the program starts from there.
    ASSERT_EQ(install("setup1", {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}, "/D=" + native), 0);
    for (const char* name : {"tarrowvane.exe", "index.html", "obs.html", "dock.html", "favicon.ico", "Uninstall.exe"}) {
        EXPECT_TRUE(fs::exists(u8(folder + "/" + name))) << name;
    }
    EXPECT_TRUE(fs::exists(u8(menu_link)));
    EXPECT_TRUE(uninstall_key_present());
    // Named and versioned where Windows shows files and processes.
    for (const std::string& file : {setup, folder + "/Uninstall.exe"}) {
        EXPECT_EQ(version_text(file, L"ProductName"), "Tarrowvane") << file;
        EXPECT_EQ(version_text(file, L"ProductVersion"), update::APP_VERSION) << file;
    }
    EXPECT_EQ(version_text(setup, L"FileDescription"), "Tarrowvane Setup");
    EXPECT_EQ(version_text(folder + "/Uninstall.exe", L"FileDescription"), "Tarrowvane Uninstaller");
    auto first = std::make_unique<Running>();
    ASSERT_TRUE(started_again(*first, 0)) << shown_instead();
    EXPECT_EQ(lower(first->image), lower(native + "\\tarrowvane.exe"));
    // Started as a user starts it: its page opens.
    EXPECT_TRUE(eventually(20, [&] { return pages_opened() == 1; })) << test::read_file(browser_log);
    // Its pages come from beside it.
    const std::string page = get(web, "/");
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
    EXPECT_NE(page.find("<html"), std::string::npos);

    // An update that cannot replace one of the program's files (held open by another program):
    // the installation fails with the old version whole (a page file marked here, before the held
    // one in the swap, is the old one again) and nothing unpacked left, and the copy that ran is
    // closed in order and runs again, from the same folder, hidden as the update asked.
    const std::string marked = folder + "/app.css";
    append(marked, "/* the installed version */");
    const std::string marked_text = contents(marked);
    {
        HANDLE held = ::CreateFileW(test::win::wide(folder + "/index.html").c_str(), GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        EXPECT_EQ(install("failed", {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/MINIMIZED"}, ""), 2);
        ::CloseHandle(held);
    }
    EXPECT_EQ(contents(marked), marked_text);
    for (const char* name : {"tarrowvane.exe", "index.html", "obs.html", "Uninstall.exe"}) {
        EXPECT_TRUE(fs::exists(u8(folder + "/" + name))) << name;
    }
    EXPECT_FALSE(fs::exists(u8(folder + "/.tarrowvane-new")));
    EXPECT_FALSE(fs::exists(u8(folder + "/.tarrowvane-old")));
    EXPECT_EQ(first->wait(30), 0);
    auto again = std::make_unique<Running>();
    ASSERT_TRUE(started_again(*again, first->pid)) << shown_instead();
    EXPECT_EQ(lower(again->image), lower(native + "\\tarrowvane.exe"));

    // A second start shows its "already running" box and waits there; it is no running copy. An
    // update, as the updater starts it but without the folder: the running copy quits in order
    // (status 0, its lock gone), the same folder is updated (the marked file replaced), and the
    // program runs again, hidden; the box stays for the user to answer.
    test::win::Process second_start(folder + "/tarrowvane.exe", {}, env, dir.file("second.out"),
                                    dir.file("second.err"));
    ASSERT_TRUE(eventually(60, [&] { return shows_box(second_start.pid()); }));
    fs::create_directories(u8(downloads));
    std::ofstream(u8(downloads + "\\Tarrowvane-Setup-9.9.9.exe")) << "old download";
    ASSERT_EQ(install("setup2", {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/MINIMIZED"}, ""), 0);
    EXPECT_EQ(again->wait(30), 0);
    EXPECT_TRUE(shows_box(second_start.pid()));
    EXPECT_NE(contents(marked), marked_text);
    auto second = std::make_unique<Running>();
    ASSERT_TRUE(started_again(*second, again->pid)) << shown_instead();
    EXPECT_EQ(lower(second->image), lower(native + "\\tarrowvane.exe"));
    // Hidden, as it ran before: no page of its own (it would open as soon as the service answers).
    ::Sleep(1000);
    EXPECT_EQ(pages_opened(), 1u);
    EXPECT_FALSE(fs::exists(u8(default_folder)));
    // Answered, the box brings the running copy's page forward, and its process ends.
    ::EnumWindows(
        [](HWND hwnd, LPARAM pid) -> BOOL {
            DWORD owner = 0;
            ::GetWindowThreadProcessId(hwnd, &owner);
            if (owner == static_cast<DWORD>(pid)) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
            return TRUE;
        },
        static_cast<LPARAM>(second_start.pid()));
    EXPECT_EQ(second_start.wait(30), 0);
    EXPECT_TRUE(eventually(20, [&] { return pages_opened() == 2; })) << test::read_file(browser_log);

    // An older setup started as the updater starts one (the program quits once it has started it):
    // refused, the installation unchanged, and the copy that ran runs again.
    const std::string older = test::win::path_from_env("TV_OLDER_INSTALLER");
    if (!older.empty()) {
        append(marked, "/* the newer version */");
        const std::string newer_text = contents(marked);
        test::win::Process p(older, {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/MINIMIZED"}, env,
                             dir.file("older.out"), dir.file("older.err"), "/D=" + native);
        ASSERT_TRUE(p.started());
        ::PostMessageW(::FindWindowW(TRAY_WINDOW_CLASS, nullptr), WM_CLOSE, 0, 0);
        EXPECT_EQ(p.wait(120), 2);
        EXPECT_EQ(second->wait(30), 0);
        EXPECT_EQ(contents(marked), newer_text);
        wchar_t version[32] = {};
        DWORD size = sizeof version;
        ::RegGetValueW(HKEY_CURRENT_USER, UNINSTALL_KEY, L"DisplayVersion", RRF_RT_REG_SZ, nullptr, version, &size);
        EXPECT_EQ(narrow(version), update::APP_VERSION);
        const DWORD before = second->pid;
        second = std::make_unique<Running>();
        ASSERT_TRUE(started_again(*second, before)) << shown_instead();
    }

    // Uninstalling while it runs: closed in order, then removed with its downloads and the
    // start-with-Windows shortcut the program may have made, with its mark from Task Manager (and
    // only that mark).
    fs::create_directories(u8(startup_link).parent_path());
    std::ofstream(u8(startup_link)) << "shortcut";
    set_approved_value(L"Tarrowvane.lnk");
    set_approved_value(L"Another program.lnk");
    {
        // The uninstaller hands over to a copy of itself and returns at once.
        test::win::Process uninstall(folder + "/Uninstall.exe", {"/S"}, {}, dir.file("un.out"), dir.file("un.err"));
        ASSERT_TRUE(uninstall.started());
        EXPECT_EQ(uninstall.wait(60), 0);
    }
    EXPECT_EQ(second->wait(60), 0);
    EXPECT_FALSE(fs::exists(u8(lock)));
    // Its last step removes the registration.
    EXPECT_TRUE(eventually(60, [&] { return !uninstall_key_present(); }));
    EXPECT_FALSE(fs::exists(u8(folder)));
    EXPECT_FALSE(fs::exists(u8(menu_link)));
    EXPECT_FALSE(fs::exists(u8(downloads)));
    EXPECT_FALSE(fs::exists(u8(startup_link)));
    EXPECT_FALSE(approved_value_present(L"Tarrowvane.lnk"));
    EXPECT_TRUE(approved_value_present(L"Another program.lnk"));
}

// A running copy that does not quit when asked: the installation fails clearly (silently here: no
// message box waits) before anything is installed, and the copy is left alone.
TEST_F(Installer, ACopyThatDoesNotQuitIsAFailureBeforeAnythingChanges) {
    const std::string setup = test::win::path_from_env("TV_INSTALLER");
    if (setup.empty()) GTEST_SKIP() << "run by scripts/test-windows-desktop.sh";
    test::TempDir dir;
    test::win::Process stuck(test::win::own_folder() + "/window_tool.exe",
                             {"hold", "TarrowvaneTrayWindow", "-", "120"}, {}, dir.file("stuck.out"), dir.file("stuck.err"));
    ASSERT_TRUE(eventually(20, [&] { return ::FindWindowW(TRAY_WINDOW_CLASS, nullptr) != nullptr; }));
    const std::string folder = dir.path() + "/Tarrowvane";
    test::win::Process install(setup, {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}, {}, dir.file("setup.out"),
                               dir.file("setup.err"), "/D=" + native_path(folder));
    ASSERT_TRUE(install.started());
    EXPECT_EQ(install.wait(120), 2);  // aborted by the installer itself
    EXPECT_FALSE(fs::exists(u8(folder)));
    EXPECT_FALSE(uninstall_key_present());
    EXPECT_EQ(stuck.wait(0), -1);
}

// A folder of the user's that holds a file by one of the installer's names: refused (silently,
// and on the folder page with the name), nothing of it touched. Without that file, the installer
// goes in beside the user's files; the uninstaller then removes what it wrote, by name: the user's
// files (among them pages and styles of their own, some put there later) and the folder stay.
TEST_F(Installer, TouchesOnlyTheFilesItWrote) {
    const std::string setup = test::win::path_from_env("TV_INSTALLER");
    if (setup.empty()) GTEST_SKIP() << "run by scripts/test-windows-desktop.sh";
    test::TempDir dir;
    const std::string folder = dir.path() + "/My site";
    fs::create_directories(u8(folder));
    const std::map<std::string, std::string> users{
        {"index.html", "<p>my page</p>"}, {"app.js", "// my script"}, {"site.css", "/* my style */"}, {"notes.txt", "notes"}};
    for (const auto& [name, text] : users) std::ofstream(u8(folder + "/" + name)) << text;
    const int web = test::free_port(), ingest = test::free_port();
    const std::map<std::string, std::string> env{{"APPDATA", dir.path() + "/Roaming"},
                                                 {"LOCALAPPDATA", dir.path() + "/Local"},
                                                 {"TARROWVANE_WEB_PORT", std::to_string(web)},
                                                 {"TARROWVANE_INGEST_PORT", std::to_string(ingest)}};
    const std::string target = "/D=" + native_path(folder);
    {
        test::win::Process install(setup, {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}, env,
                                   dir.file("refused.out"), dir.file("refused.err"), target);
        ASSERT_TRUE(install.started());
        EXPECT_EQ(install.wait(120), 2);
    }
    for (const auto& [name, text] : users) EXPECT_EQ(test::read_file(folder + "/" + name), text) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(u8(folder)), fs::directory_iterator()), 4);
    EXPECT_FALSE(uninstall_key_present());

    // Run by a user: leaving the folder page names the file and stays on the page.
    {
        test::win::Process wizard_run(setup, {}, env, dir.file("page.out"), dir.file("page.err"), target);
        expect_folder_page_refused(wizard_run, L"\"index.html\" that Tarrowvane did not put there");
    }

    // The user moves their page away; then the installation goes in beside their files.
    fs::rename(u8(folder + "/index.html"), u8(dir.path() + "/index.html"));
    {
        test::win::Process install(setup, {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/MINIMIZED"}, env,
                                   dir.file("setup.out"), dir.file("setup.err"), target);
        ASSERT_TRUE(install.started());
        EXPECT_EQ(install.wait(120), 0);
    }
    EXPECT_TRUE(fs::exists(u8(folder + "/index.html")));
    std::ofstream(u8(folder + "/later.html")) << "<p>mine, later</p>";
    {
        test::win::Process uninstall(folder + "/Uninstall.exe", {"/S"}, {}, dir.file("un.out"), dir.file("un.err"));
        ASSERT_TRUE(uninstall.started());
        EXPECT_EQ(uninstall.wait(60), 0);
    }
    ASSERT_TRUE(eventually(60, [&] { return !uninstall_key_present(); }));
    std::map<std::string, std::string> left;
    for (const auto& entry : fs::directory_iterator(u8(folder))) {
        const std::u8string name = entry.path().filename().u8string();
        left[std::string(name.begin(), name.end())] = test::read_file(folder + "/" + std::string(name.begin(), name.end()));
    }
    const std::map<std::string, std::string> expected{
        {"app.js", "// my script"}, {"site.css", "/* my style */"}, {"notes.txt", "notes"}, {"later.html", "<p>mine, later</p>"}};
    EXPECT_EQ(left, expected);
}

// An installation cut short before the swap (a file it unpacks is held by another program): the
// folder gets nothing of it, no uninstaller, no registration, no shortcut.
TEST_F(Installer, AnInstallationCutShortLeavesNothingBehind) {
    const std::string setup = test::win::path_from_env("TV_INSTALLER");
    if (setup.empty()) GTEST_SKIP() << "run by scripts/test-windows-desktop.sh";
    test::TempDir dir;
    const std::string folder = dir.path() + "/Tarrowvane";
    fs::create_directories(u8(folder + "/.tarrowvane-new"));
    std::ofstream(u8(folder + "/.tarrowvane-new/obs.html")) << "left by a run cut short";
    HANDLE held = ::CreateFileW(test::win::wide(folder + "/.tarrowvane-new/obs.html").c_str(), GENERIC_READ, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    test::win::Process install(setup, {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}, {}, dir.file("setup.out"),
                               dir.file("setup.err"), "/D=" + native_path(folder));
    ASSERT_TRUE(install.started());
    EXPECT_EQ(install.wait(120), 2);
    ::CloseHandle(held);
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(u8(folder))) {
        const std::u8string name = entry.path().filename().u8string();
        left.emplace_back(name.begin(), name.end());
    }
    EXPECT_EQ(left, (std::vector<std::string>{".tarrowvane-new", "obs.html"}));
    EXPECT_FALSE(uninstall_key_present());
    EXPECT_FALSE(fs::exists(u8(known_folder(FOLDERID_Programs) + "\\Tarrowvane.lnk")));
}

// A folder the user cannot write (here the Linux side's /proc, where not even root makes a file):
// a silent installation fails before anything changes; the folder page says so and stays.
TEST_F(Installer, AFolderThatCannotBeWrittenFailsBeforeAnythingChanges) {
    const std::string setup = test::win::path_from_env("TV_INSTALLER");
    if (setup.empty()) GTEST_SKIP() << "run by scripts/test-windows-desktop.sh";
    test::TempDir dir;
    test::win::Process install(setup, {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}, {}, dir.file("setup.out"),
                               dir.file("setup.err"), "/D=Z:\\proc\\Tarrowvane");
    ASSERT_TRUE(install.started());
    EXPECT_EQ(install.wait(120), 2);
    EXPECT_FALSE(uninstall_key_present());

    // Run by a user: leaving the folder page says why and stays on it.
    test::win::Process wizard_run(setup, {}, {}, dir.file("page.out"), dir.file("page.err"), "/D=Z:\\proc\\Tarrowvane");
    expect_folder_page_refused(wizard_run, L"cannot be installed in this folder");
    EXPECT_FALSE(uninstall_key_present());
}

// A copy that has closed its window and is still stopping (the program does so for up to 10 s
// after it started an update): the installer waits for that process itself, then installs over
// an installation made before the installed names were kept.
TEST_F(Installer, WaitsForACopyStillStoppingWithoutItsWindow) {
    const std::string setup = test::win::path_from_env("TV_INSTALLER");
    const std::string shipped = test::win::path_from_env("TV_WINDOWS_EXE");
    if (setup.empty() || shipped.empty()) GTEST_SKIP() << "run by scripts/test-windows-desktop.sh";
    test::TempDir dir;
    const std::string folder = dir.path() + "/Tarrowvane";
    fs::create_directories(u8(folder));
    // The old program, as a stand-in that ends 12 s from now, longer than any fixed wait for its file,
    // installed by a setup from before the installed names were kept (a program and an uninstaller).
    fs::copy_file(u8(test::win::own_folder() + "/window_tool.exe"), u8(folder + "/tarrowvane.exe"));
    std::ofstream(u8(folder + "/Uninstall.exe")) << "an older uninstaller";
    test::win::Process stopping(folder + "/tarrowvane.exe", {"hold", "TarrowvaneStoppingStandIn", "-", "12"}, {},
                                dir.file("stopping.out"), dir.file("stopping.err"));
    ASSERT_TRUE(stopping.started());
    const int web = test::free_port(), ingest = test::free_port();
    test::win::Process install(setup, {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/MINIMIZED"},
                               {{"APPDATA", dir.path() + "/Roaming"},
                                {"LOCALAPPDATA", dir.path() + "/Local"},
                                {"TARROWVANE_WEB_PORT", std::to_string(web)},
                                {"TARROWVANE_INGEST_PORT", std::to_string(ingest)}},
                               dir.file("setup.out"), dir.file("setup.err"), "/D=" + native_path(folder));
    ASSERT_TRUE(install.started());
    EXPECT_EQ(install.wait(120), 0);
    EXPECT_EQ(stopping.wait(0), 0);
    const bool replaced = test::read_file(folder + "/tarrowvane.exe") == test::read_file(shipped);
    EXPECT_TRUE(replaced);
    EXPECT_TRUE(eventually(60, [&] { return ::FindWindowW(TRAY_WINDOW_CLASS, nullptr) != nullptr; }));
    quit_started_program();
    test::win::Process uninstall(folder + "/Uninstall.exe", {"/S"}, {}, dir.file("un.out"), dir.file("un.err"));
    EXPECT_EQ(uninstall.wait(60), 0);
    EXPECT_TRUE(eventually(60, [&] { return !uninstall_key_present(); }));
}

// Run by a user: the folder page goes on to the installation, and the finish page's "Run
// Tarrowvane" (ticked) starts the program. Uninstalling while it runs asks first, naming the
// stream that stops: Cancel keeps it running and the page open, OK closes it in order and goes on.
TEST_F(Installer, InteractiveRunsStartTheProgramAndAskBeforeClosingIt) {
    const std::string setup = test::win::path_from_env("TV_INSTALLER");
    if (setup.empty()) GTEST_SKIP() << "run by scripts/test-windows-desktop.sh";
    test::TempDir dir;
    const std::string folder = dir.path() + "/Tarrowvane";
    const int web = test::free_port(), ingest = test::free_port();
    const std::map<std::string, std::string> env{{"APPDATA", dir.path() + "/Roaming"},
                                                 {"LOCALAPPDATA", dir.path() + "/Local"},
                                                 {"TARROWVANE_WEB_PORT", std::to_string(web)},
                                                 {"TARROWVANE_INGEST_PORT", std::to_string(ingest)}};
    auto serving = [&] { return get(web, "/api/status").rfind("HTTP/1.1 200", 0) == 0; };
    {
        // The ports stay ours while the wizard runs: on a busy machine another test's server or
        // connection would be given them, and the program could not open its page.
        HeldPort held_web(web), held_ingest(ingest);
        test::win::Process install(setup, {}, env, dir.file("setup.out"), dir.file("setup.err"),
                                   "/D=" + native_path(folder));
        ASSERT_TRUE(install.started());
        HWND page = nullptr;
        ASSERT_TRUE(eventually(60, [&] { return (page = wizard()) && control_with(page, L"Destination Folder"); }));
        click(page, 1);
        HWND run = nullptr;
        ASSERT_TRUE(eventually(120, [&] { return (run = control_with(wizard(), L"Run Tarrowvane")) != nullptr; }));
        EXPECT_EQ(::SendMessageW(run, BM_GETCHECK, 0, 0), BST_CHECKED);
        held_web.release();
        held_ingest.release();
        click(wizard(), 1);
        EXPECT_EQ(install.wait(60), 0);
    }
    Running program;
    ASSERT_TRUE(eventually(60, [&] { return serving() && program.find(); })) << shown_instead();
    EXPECT_EQ(lower(program.image), lower(native_path(folder) + "\\tarrowvane.exe"));

    // An older setup on this newer installation asks first; "No" keeps the user on the folder
    // page, and the program runs on.
    const std::string older = test::win::path_from_env("TV_OLDER_INSTALLER");
    if (!older.empty()) {
        test::win::Process run(older, {}, env, dir.file("older.out"), dir.file("older.err"),
                               "/D=" + native_path(folder));
        ASSERT_TRUE(run.started());
        HWND page = nullptr, box = nullptr;
        ASSERT_TRUE(eventually(60, [&] { return (page = wizard()) && control_with(page, L"Destination Folder"); }));
        click(page, 1);
        ASSERT_TRUE(eventually(30, [&] { return (box = message_box()) != nullptr; }));
        EXPECT_NE(box_text(box).find(L"A newer version of Tarrowvane (" + test::win::wide(update::APP_VERSION) + L")"),
                  std::wstring::npos);
        click(box, IDNO);
        ASSERT_TRUE(eventually(30, [&] { return !message_box(); }));
        EXPECT_NE(control_with(wizard(), L"Destination Folder"), nullptr);
        click(wizard(), IDCANCEL);
        ASSERT_TRUE(eventually(30, [&] { return (box = message_box()) != nullptr; }));
        click(box, IDYES);
        EXPECT_NE(run.wait(60), 0);
        EXPECT_EQ(program.wait(0), -1);
    }

    // The uninstaller hands over to a copy of itself, which shows the wizard.
    test::win::Process uninstall(folder + "/Uninstall.exe", {}, {}, dir.file("un.out"), dir.file("un.err"));
    ASSERT_TRUE(uninstall.started());
    for (const int answer : {IDCANCEL, IDOK}) {
        HWND page = nullptr, box = nullptr;
        ASSERT_TRUE(eventually(60, [&] {
            return (page = wizard()) && control_with(page, L"Uninstall") && !message_box();
        }));
        click(page, 1);
        ASSERT_TRUE(eventually(30, [&] { return (box = message_box()) != nullptr; }));
        const std::wstring text = box_text(box);
        EXPECT_NE(text.find(L"Tarrowvane is running"), std::wstring::npos);
        EXPECT_NE(text.find(L"stream"), std::wstring::npos);
        click(box, answer);
        if (answer == IDCANCEL) {
            ::Sleep(500);
            EXPECT_TRUE(serving());
            EXPECT_EQ(program.wait(0), -1);
        }
    }
    EXPECT_EQ(program.wait(60), 0);
    // Done: the wizard's last page closes it.
    ASSERT_TRUE(eventually(60, [&] { return !uninstall_key_present(); }));
    HWND done = nullptr;
    ASSERT_TRUE(eventually(30, [&] { return (done = wizard()) && control_with(done, L"Close"); }));
    click(done, 1);
    EXPECT_TRUE(eventually(30, [] { return wizard() == nullptr; }));
    EXPECT_FALSE(fs::exists(u8(folder)));
}

}  // namespace
}  // namespace tv::desktop
