// The Windows shell's parts in-process, under wine with a display: the startup shortcut as its
// bytes say it, the tray icon and its menu, the icon image, the web-view process search, and the
// order in which the services and their loop go.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/log.h"
#include "desktop/autostart.h"
#include "control/http_server.h"
#include "desktop/constants.h"
#include "desktop/desktop_app_windows.h"
#include "desktop/desktop_config.h"
#include "desktop/desktop_core.h"
#include "desktop/icon.h"
#include "desktop/memory_trim.h"
#include "desktop/start_with_session.h"
#include "desktop/tray_windows.h"
#include "desktop/windows_support.h"
#include "platform/utf16_windows.h"
#include "support/support.h"
#include "update/version.h"

namespace tv::desktop {
namespace {

namespace fs = std::filesystem;
using test::win::wide;

fs::path u8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

uint32_t le32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

// What a shell link file holds, read from its bytes as the file format lays them out.
struct LinkFile {
    uint32_t flags = 0;
    uint32_t show_command = 0;
    std::u16string arguments;
};

LinkFile read_link(const std::string& b) {
    LinkFile link;
    if (b.size() < 0x4C || le32(b, 0) != 0x4C) throw std::runtime_error("not a shell link");
    static const unsigned char CLSID[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    if (std::memcmp(b.data() + 4, CLSID, 16) != 0) throw std::runtime_error("wrong class id");
    link.flags = le32(b, 0x14);
    link.show_command = le32(b, 0x3C);
    size_t at = 0x4C;
    if (link.flags & 0x1) at += 2 + le16(b, at);  // target id list
    if (link.flags & 0x2) at += le32(b, at);      // link info
    const bool unicode = link.flags & 0x80;
    // String data, in order: name, relative path, working folder, arguments, icon location.
    for (uint32_t bit : {0x4u, 0x8u, 0x10u, 0x20u, 0x40u}) {
        if (!(link.flags & bit)) continue;
        size_t count = le16(b, at);
        at += 2;
        std::u16string text;
        for (size_t i = 0; i < count; ++i) text += unicode ? static_cast<char16_t>(le16(b, at + 2 * i)) : b[at + i];
        at += count * (unicode ? 2 : 1);
        // Wine counts the terminating zero too; the text is the same.
        while (!text.empty() && text.back() == u'\0') text.pop_back();
        if (bit == 0x20) link.arguments = text;
    }
    return link;
}

// The target as the shell reads it back (reliable for the path; not for the show command).
std::string link_target(const std::string& path) {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    std::string out;
    if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                     reinterpret_cast<void**>(&link))) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
        SUCCEEDED(file->Load(wide(path).c_str(), STGM_READ))) {
        wchar_t target[MAX_PATH] = {};
        if (SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, 0))) {
            int n = ::WideCharToMultiByte(CP_UTF8, 0, target, -1, nullptr, 0, nullptr, nullptr);
            out.assign(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
            ::WideCharToMultiByte(CP_UTF8, 0, target, -1, out.data(), n, nullptr, nullptr);
        }
    }
    if (file) file->Release();
    if (link) link->Release();
    ::CoUninitialize();
    for (auto& c : out)
        if (c == '\\') c = '/';
    return out;
}

struct ShortcutFixture : ::testing::Test {
    test::TempDir dir;
    std::string startup = dir.path() + "/Startup";
    std::string link = startup + "/Tarrowvane.lnk";
    // A target whose folder holds what a shell would interpret: quote, dollar, backtick, blank.
    std::string target = dir.path() + "/it's $HOME `x`/tarrowvane.exe";
    DesktopConfig config{dir.path() + "/config"};

    void SetUp() override {
        fs::create_directories(u8(startup));
        fs::create_directories(u8(target).parent_path());
        std::ofstream(u8(target), std::ios::binary) << "MZ";
    }
    StartWithSession feature() {
        return StartWithSession(config, [this] { return link; }, [this] { return target; });
    }
};

TEST_F(ShortcutFixture, SwitchingOnWritesTheShortcutAndOffRemovesIt) {
    log::Capture capture;
    auto startup_feature = feature();
    startup_feature.set_startup_enabled(true);
    ASSERT_TRUE(fs::exists(u8(link)));
    EXPECT_TRUE(capture.contains("INFO - Startup shortcut created: " + link));
    const LinkFile file = read_link(test::read_file(link));
    EXPECT_EQ(file.show_command, SHORTCUT_SHOW_COMMAND);
    EXPECT_EQ(file.arguments, u"--minimized");
    EXPECT_EQ(link_target(link), target);
    EXPECT_TRUE(startup_feature.entry_exists_for_page());
    EXPECT_NE(test::read_file(config.path()).find("\"startup_enabled\": true"), std::string::npos);

    // Switching on again overwrites it, with its own line.
    startup_feature.set_startup_enabled(true);
    EXPECT_EQ(capture.matching("Startup shortcut created").size(), 2u);

    startup_feature.set_startup_enabled(false);
    EXPECT_FALSE(fs::exists(u8(link)));
    EXPECT_TRUE(capture.contains("INFO - Startup shortcut removed"));
    EXPECT_FALSE(startup_feature.entry_exists_for_page());
    // Off without a shortcut: nothing to say.
    startup_feature.set_startup_enabled(false);
    EXPECT_EQ(capture.matching("Startup shortcut removed").size(), 1u);
}

TEST_F(ShortcutFixture, StartUpRemovesAShortcutTheSettingDoesNotAskFor) {
    feature().configure(true);
    ASSERT_TRUE(fs::exists(u8(link)));
    log::Capture capture;
    feature().load();  // no configuration file: the setting is off
    EXPECT_FALSE(fs::exists(u8(link)));
    EXPECT_TRUE(capture.contains("INFO - Cleaning up stale startup shortcut"));
    EXPECT_TRUE(capture.contains("INFO - Startup shortcut removed"));
}

TEST_F(ShortcutFixture, FailuresAreLoggedAndTouchNothing) {
    log::Capture capture;
    // The program never creates the Startup folder.
    fs::remove_all(u8(startup));
    feature().configure(true);
    EXPECT_FALSE(fs::exists(u8(link)));
    EXPECT_TRUE(capture.contains("ERROR - Failed to create startup shortcut: "));
    // No Startup folder to be named at all.
    StartWithSession no_folder(
        config, []() -> std::string { throw std::runtime_error("cannot find the Startup folder"); },
        [this] { return target; });
    no_folder.configure(true);
    EXPECT_TRUE(capture.contains("ERROR - Startup folder configuration error: cannot find the Startup folder"));
    EXPECT_FALSE(no_folder.entry_exists_for_page());
    EXPECT_TRUE(capture.contains("ERROR - Startup check failed: cannot find the Startup folder"));
}

// The StartupApproved value of the fixture's shortcut, written as Task Manager does; nullptr
// removes it. Returns the value's bytes as they stand afterwards (nullopt: no value).
std::optional<std::string> approved_mark(const std::string* bytes, bool write = true) {
    const wchar_t* name = L"Tarrowvane.lnk";
    if (write) {
        if (bytes) {
            EXPECT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, STARTUP_APPROVED_KEY, name, REG_BINARY, bytes->data(),
                                        static_cast<DWORD>(bytes->size())),
                      ERROR_SUCCESS);
        } else {
            ::RegDeleteKeyValueW(HKEY_CURRENT_USER, STARTUP_APPROVED_KEY, name);
        }
    }
    char data[64];
    DWORD size = sizeof data;
    if (::RegGetValueW(HKEY_CURRENT_USER, STARTUP_APPROVED_KEY, name, RRF_RT_REG_BINARY, nullptr, data, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return std::string(data, size);
}

const std::string TIME_OF_CHANGE("\xd4\x0d\x43\x8d\xc8\x3b\xd9\x01", 8);
const std::string MARK_ENABLED = std::string("\x02\0\0\0", 4) + std::string(8, '\0');
const std::string MARK_DISABLED = std::string("\x03\0\0\0", 4) + TIME_OF_CHANGE;

TEST(StartupApproved, AnOddFirstByteMeansTurnedOff) {
    struct Case {
        std::string value;
        bool disabled;
    };
    const Case cases[] = {
        {"", false},
        {MARK_ENABLED, false},
        {MARK_DISABLED, true},
        {std::string("\x06\0\0\0", 4) + std::string(8, '\0'), false},  // also seen for an enabled entry
        {std::string("\x01", 1), true},
    };
    for (const auto& c : cases) EXPECT_EQ(startup_approved_disabled(c.value), c.disabled) << c.value.size();
}

TEST_F(ShortcutFixture, TurnedOffInTaskManagerTheSwitchShowsOffAndSwitchingOnClearsTheMark) {
    auto startup_feature = feature();
    startup_feature.set_startup_enabled(true);
    const AutostartEntry entry(link, "");
    struct Case {
        const std::string* mark;
        bool starts;
    };
    for (const Case& c : {Case{&MARK_DISABLED, false}, Case{&MARK_ENABLED, true}, Case{nullptr, true}}) {
        approved_mark(c.mark);
        EXPECT_TRUE(entry.exists());
        EXPECT_EQ(entry.disabled_by_user(), !c.starts);
        EXPECT_EQ(startup_feature.entry_exists_for_page(), c.starts);
    }
    // Turned off there, on again here: the shortcut is written and the mark is gone.
    approved_mark(&MARK_DISABLED);
    startup_feature.set_startup_enabled(true);
    EXPECT_EQ(approved_mark(nullptr, false), std::nullopt);
    EXPECT_TRUE(startup_feature.entry_exists_for_page());
    EXPECT_EQ(read_link(test::read_file(link)).arguments, u"--minimized");
    // Off removes the shortcut; a mark set meanwhile is not ours to change.
    approved_mark(&MARK_DISABLED);
    startup_feature.set_startup_enabled(false);
    EXPECT_FALSE(fs::exists(u8(link)));
    EXPECT_EQ(approved_mark(nullptr, false), MARK_DISABLED);
    approved_mark(nullptr);
}

// The Startup folder is the shell's own (FOLDERID_Startup), which may be redirected on its own,
// not a path made from APPDATA.
TEST(StartupFolder, IsTheShellsKnownFolderWhereverItIsRedirected) {
    test::TempDir dir;
    const std::string redirected = dir.path() + "/Zo\xC3\xAB Start \xE6\x97\xA5";
    fs::create_directories(u8(redirected));
    const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    wchar_t old_value[1024];
    DWORD old_size = sizeof old_value;
    const bool had_value = ::RegGetValueW(HKEY_CURRENT_USER, key, L"Startup", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                                          nullptr, old_value, &old_size) == ERROR_SUCCESS;
    const std::wstring value = wide(redirected);
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, key, L"Startup", REG_EXPAND_SZ, value.c_str(),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    std::string path;
    try {
        path = autostart_entry_path();
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    if (had_value) {
        ::RegSetKeyValueW(HKEY_CURRENT_USER, key, L"Startup", REG_EXPAND_SZ, old_value, old_size);
    } else {
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"Startup");
    }
    EXPECT_EQ(path, redirected + "/Tarrowvane.lnk");
}

// Runs the thread's messages until `done` or 5 s.
void pump_until(const std::function<bool()>& done) {
    const ULONGLONG deadline = ::GetTickCount64() + 5000;
    MSG msg;
    while (!done() && ::GetTickCount64() < deadline) {
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        ::Sleep(10);
    }
}

struct MenuItem {
    UINT id;
    std::string text;
    bool checked;
    bool separator;
};

std::vector<MenuItem> items(HMENU menu) {
    std::vector<MenuItem> out;
    for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
        wchar_t text[128] = {};
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_ID | MIIM_STATE | MIIM_FTYPE | MIIM_STRING;
        info.dwTypeData = text;
        info.cch = 128;
        ::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
        char narrow[256] = {};
        ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow, sizeof narrow, nullptr, nullptr);
        out.push_back({info.wID, narrow, (info.fState & MFS_CHECKED) != 0, (info.fType & MFT_SEPARATOR) != 0});
    }
    return out;
}

TEST(TrayMenu, ShowsTheStateItIsGiven) {
    struct Case {
        bool checked;
        const char* update;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {false, nullptr, {"Show", "Start with Windows", "", "Quit"}},
        {true, "3.6.1", {"Show", "Start with Windows", "Install update 3.6.1", "", "Quit"}},
    };
    for (const auto& c : cases) {
        TrayMenuState state;
        state.start_with_windows = c.checked;
        if (c.update) state.update_version = c.update;
        HMENU menu = build_tray_menu(state);
        ASSERT_NE(menu, nullptr);
        auto got = items(menu);
        ASSERT_EQ(got.size(), c.texts.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.texts[i]);
            EXPECT_EQ(got[i].separator, c.texts[i].empty());
        }
        EXPECT_EQ(got[0].id, CMD_SHOW);
        EXPECT_EQ(got[1].id, CMD_START_WITH_WINDOWS);
        EXPECT_EQ(got[1].checked, c.checked);
        EXPECT_EQ(got.back().id, CMD_QUIT);
        if (c.update) {
            EXPECT_EQ(got[2].id, CMD_INSTALL_UPDATE);
        }
        // "Show" is what a left click does.
        EXPECT_EQ(::GetMenuDefaultItem(menu, FALSE, 0), CMD_SHOW);
        ::DestroyMenu(menu);
    }
}

TEST(TrayIcon, IsAddedAnswersClicksAndCommandsAndIsRemoved) {
    int shows = 0, quits = 0, toggles = 0, installs = 0;
    TrayActions actions;
    actions.show = [&] { ++shows; };
    actions.quit = [&] { ++quits; };
    actions.toggle_start_with_windows = [&] { ++toggles; };
    actions.install_update = [&] { ++installs; };
    TrayWindow tray(actions);
    ASSERT_EQ(::FindWindowW(TRAY_WINDOW_CLASS, nullptr), tray.handle());
    ASSERT_TRUE(tray.add_icon("Tarrowvane v3.5.0", load_tray_icon({})));
    EXPECT_TRUE(tray.icon_shown());
    EXPECT_TRUE(tray.notify("Tarrowvane", "Tarrowvane 3.6.1 is available."));

    // A left click in either notification form: exactly one "Show".
    ::SendMessageW(tray.handle(), TRAY_CALLBACK_MESSAGE, 0, MAKELPARAM(NIN_SELECT, 1));
    ::SendMessageW(tray.handle(), TRAY_CALLBACK_MESSAGE, 0, WM_LBUTTONUP);
    EXPECT_EQ(shows, 1);
    for (UINT id : {CMD_SHOW, CMD_START_WITH_WINDOWS, CMD_INSTALL_UPDATE, CMD_QUIT}) {
        ::SendMessageW(tray.handle(), WM_COMMAND, MAKEWPARAM(id, 0), 0);
    }
    EXPECT_EQ(shows, 2);
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(quits, 1);

    // Work from another thread runs on the window's thread.
    DWORD ran_on = 0;
    std::thread([&] { tray.post([&] { ran_on = ::GetCurrentThreadId(); }); }).join();
    pump_until([&] { return ran_on != 0; });
    EXPECT_EQ(ran_on, ::GetCurrentThreadId());

    EXPECT_TRUE(tray.remove_icon());
    EXPECT_FALSE(tray.remove_icon());
    EXPECT_FALSE(tray.notify("Tarrowvane", "gone"));
}

// The notification area as the program meets it at logon: it refuses adds for a while, may
// carry out an add whose answer timed out, and forgets every icon when it restarts.
struct FakeShell {
    int refusals = 0;           // adds refused from now on
    bool add_times_out = false;  // the next add is carried out but reported failed
    bool icon_there = false;
    std::vector<DWORD> calls;

    NotifyIconCall call() {
        return [this](DWORD message, NOTIFYICONDATAW*) -> BOOL {
            calls.push_back(message);
            switch (message) {
                case NIM_ADD:
                    if (refusals > 0) {
                        --refusals;
                        return FALSE;
                    }
                    if (icon_there) return FALSE;
                    icon_there = true;
                    if (add_times_out) {
                        add_times_out = false;
                        return FALSE;
                    }
                    return TRUE;
                case NIM_MODIFY: return icon_there;
                case NIM_DELETE: return std::exchange(icon_there, false);
                default: return TRUE;
            }
        };
    }
};

TEST(TrayIcon, AnAddTheShellRefusesIsTriedAgainAndANewTaskbarGetsTheWantedIcon) {
    const UINT taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
    const IconAddRetry retry{4, std::chrono::milliseconds(1)};
    struct Case {
        const char* name;
        int refusals;
        bool add_times_out;
        bool shown;
        int waits;
    };
    const Case cases[] = {
        {"first try", 0, false, true, 0},
        {"third try", 2, false, true, 2},
        {"an add that timed out but took", 0, true, true, 0},
        {"never while tried", 100, false, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShell shell;
        shell.refusals = c.refusals;
        shell.add_times_out = c.add_times_out;
        TrayWindow tray(TrayActions{}, shell.call());
        int waits = 0;
        EXPECT_EQ(tray.add_icon("Tarrowvane v3.5.0", load_tray_icon({}), retry,
                                [&](std::chrono::milliseconds delay) {
                                    EXPECT_EQ(delay, retry.delay);
                                    ++waits;
                                    return true;
                                }),
                  c.shown);
        EXPECT_EQ(tray.icon_shown(), c.shown);
        EXPECT_EQ(shell.icon_there, c.shown);
        EXPECT_EQ(waits, c.waits);
        // The shell is up at last, or restarted and forgot the icon: its announcement puts it in.
        shell.refusals = 0;
        shell.icon_there = false;
        ::SendMessageW(tray.handle(), taskbar_created, 0, 0);
        EXPECT_TRUE(tray.icon_shown());
        EXPECT_TRUE(shell.icon_there);
        // Once taken out, the icon is no longer wanted: a new taskbar does not bring it back.
        EXPECT_TRUE(tray.remove_icon());
        ::SendMessageW(tray.handle(), taskbar_created, 0, 0);
        EXPECT_FALSE(tray.icon_shown());
        EXPECT_FALSE(shell.icon_there);
    }

    // A quit during the waits ends the tries; the icon is still wanted.
    FakeShell shell;
    shell.refusals = 100;
    TrayWindow tray(TrayActions{}, shell.call());
    EXPECT_FALSE(tray.add_icon("Tarrowvane v3.5.0", load_tray_icon({}), retry,
                               [](std::chrono::milliseconds) { return false; }));
    EXPECT_EQ(std::count(shell.calls.begin(), shell.calls.end(), static_cast<DWORD>(NIM_ADD)), 1);
    shell.refusals = 0;
    ::SendMessageW(tray.handle(), taskbar_created, 0, 0);
    EXPECT_TRUE(tray.icon_shown());
}

// Size and centre colour of an icon's colour bitmap.
struct IconLook {
    int width = 0, height = 0;
    uint32_t centre_bgra = 0;
};

IconLook look(HICON icon) {
    IconLook out;
    ICONINFO info{};
    if (!::GetIconInfo(icon, &info)) return out;
    BITMAP bm{};
    ::GetObjectW(info.hbmColor, sizeof bm, &bm);
    out.width = bm.bmWidth;
    out.height = bm.bmHeight;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = bm.bmWidth;
    bi.bmiHeader.biHeight = -bm.bmHeight;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    std::vector<uint32_t> pixels(static_cast<size_t>(bm.bmWidth) * static_cast<size_t>(bm.bmHeight));
    HDC dc = ::GetDC(nullptr);
    ::GetDIBits(dc, info.hbmColor, 0, static_cast<UINT>(bm.bmHeight), pixels.data(), &bi, DIB_RGB_COLORS);
    ::ReleaseDC(nullptr, dc);
    if (!pixels.empty()) out.centre_bgra = pixels[pixels.size() / 2 + static_cast<size_t>(bm.bmWidth) / 2];
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    return out;
}

TEST(TrayIconImage, IsTheShippedIconFileOrTheVioletSquare) {
    test::TempDir with_ico, with_png;
    const std::string web = test::source_dir() + "/web";
    fs::copy_file(u8(web + "/favicon.ico"), u8(with_ico.file("favicon.ico")));
    fs::copy_file(u8(web + "/favicon.png"), u8(with_png.file("favicon.png")));

    HICON shipped = load_tray_icon({with_ico.path()});
    ASSERT_NE(shipped, nullptr);
    EXPECT_EQ(look(shipped).width, ::GetSystemMetrics(SM_CXSMICON));
    ::DestroyIcon(shipped);

    // Folders before names: the first folder's PNG is found, cannot be loaded as an icon, and
    // the generated square stands in; the later folder's .ico is not tried.
    for (const auto& folders : {std::vector<std::string>{}, std::vector<std::string>{with_png.path(), with_ico.path()}}) {
        HICON generated = load_tray_icon(folders);
        ASSERT_NE(generated, nullptr);
        IconLook l = look(generated);
        EXPECT_EQ(l.width, GENERATED_ICON_SIZE);
        EXPECT_EQ(l.height, GENERATED_ICON_SIZE);
        EXPECT_EQ(l.centre_bgra & 0x00FFFFFF, 0x8B5CF6u);  // (139, 92, 246)
        ::DestroyIcon(generated);
    }
}

// The program carries its icon and its manifest: per-monitor DPI awareness, common controls 6,
// long paths. (Wine reads little of a manifest; the resources themselves are what Windows reads.)
TEST(ProgramResources, IconAndManifest) {
    const std::string exe = test::win::path_from_env("TV_WINDOWS_EXE");
    if (exe.empty()) GTEST_SKIP() << "run by scripts/test-windows-desktop.sh";
    HMODULE image = ::LoadLibraryExW(wide(exe).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr) << exe;
    EXPECT_NE(::FindResourceW(image, MAKEINTRESOURCEW(1), RT_GROUP_ICON), nullptr);
    HICON icon = static_cast<HICON>(::LoadImageW(image, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0));
    EXPECT_NE(icon, nullptr);
    if (icon) ::DestroyIcon(icon);
    HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(found, nullptr);
    const char* bytes = static_cast<const char*>(::LockResource(::LoadResource(image, found)));
    const std::string manifest(bytes, ::SizeofResource(image, found));
    ::FreeLibrary(image);
    for (const char* part : {">PerMonitorV2, PerMonitor</dpiAwareness>", ">true/pm</dpiAware>",
                             "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                             ">true</longPathAware>", "level=\"asInvoker\""}) {
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
}

// What Task Manager, the notification settings and the file's properties read: the name and the
// version, the same as the program's own.
TEST(ProgramResources, VersionAsTheSystemReadsIt) {
    const std::string exe = test::win::path_from_env("TV_WINDOWS_EXE");
    if (exe.empty()) GTEST_SKIP() << "run by scripts/test-windows-desktop.sh";
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(wide(exe).c_str(), &ignored);
    ASSERT_GT(size, 0u) << exe;
    std::vector<char> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(wide(exe).c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
    ASSERT_GE(fixed_size, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const auto dotted = [](DWORD ms, DWORD ls) {
        return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." + std::to_string(HIWORD(ls));
    };
    EXPECT_EQ(dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS), update::APP_VERSION);
    EXPECT_EQ(dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS), update::APP_VERSION);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    const auto text = [&](const wchar_t* name) {
        wchar_t* value = nullptr;
        UINT length = 0;
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        if (!::VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) || !value)
            return std::string("(none)");
        return platform::win::narrow(std::wstring(value, length > 0 && value[length - 1] == L'\0' ? length - 1 : length));
    };
    EXPECT_EQ(text(L"FileDescription"), "Tarrowvane");
    EXPECT_EQ(text(L"ProductName"), "Tarrowvane");
    EXPECT_EQ(text(L"FileVersion"), update::APP_VERSION);
    EXPECT_EQ(text(L"ProductVersion"), update::APP_VERSION);
    EXPECT_EQ(text(L"OriginalFilename"), "tarrowvane.exe");
}

// A port Windows keeps for others (WSAEACCES) is named with the way to see the ranges; any other
// refusal, or another program answering, is "another program may be using it".
TEST(StartFailure, AReservedPortIsNamedAsSuch) {
    const std::string reserved = control_service_failure_text(
        3000, std::make_exception_ptr(WebPortError("cannot open the web port 127.0.0.1:3000: forbidden", WSAEACCES)));
    EXPECT_EQ(reserved.rfind("Tarrowvane could not start its control service on port 3000. The port is inside a range "
                             "that Windows reserves",
                             0),
              0u)
        << reserved;
    for (const char* part : {"Hyper-V", "WSL", "Docker", "netsh interface ipv4 show excludedportrange protocol=tcp"})
        EXPECT_NE(reserved.find(part), std::string::npos) << part;
    EXPECT_EQ(reserved.find("Another program"), std::string::npos);

    const std::string in_use = "Tarrowvane could not start its control service on port 3000. Another program may be "
                               "using it.";
    EXPECT_EQ(control_service_failure_text(3000, std::make_exception_ptr(WebPortError("in use", WSAEADDRINUSE))),
              in_use);
    EXPECT_EQ(control_service_failure_text(3000, nullptr), in_use);  // our port answered, but not from us
    EXPECT_EQ(control_service_failure_text(3000, std::make_exception_ptr(std::runtime_error("x"))), in_use);
}

TEST(WebViewProcesses, OnlyOursAreFoundByNameAndTrimmed) {
    // Copies of a waiting helper under a web-view name (in capitals) and a near miss, started by
    // us; and one under the web-view name that is not ours (its starter has ended).
    test::TempDir dir;
    const std::string tool = test::win::own_folder() + "/window_tool.exe";
    const std::string match = dir.file("MSEDGEWEBVIEW2.exe"), miss = dir.file("msedgewebview.exe");
    fs::copy_file(u8(tool), u8(match));
    fs::copy_file(u8(tool), u8(miss));
    const std::vector<std::string> wait_args{"wait-window", "NoSuchWindowClass", "-", "60"};
    test::win::Process webview(match, wait_args, {}, dir.file("a.out"), dir.file("a.err"));
    test::win::Process other(miss, wait_args, {}, dir.file("b.out"), dir.file("b.err"));
    test::win::Process starter(tool, {"start", match, "-", "60"}, {}, dir.file("c.out"), dir.file("c.err"));
    ASSERT_TRUE(webview.started() && other.started() && starter.started());
    const long foreign = starter.wait(30);
    ASSERT_GT(foreign, 0);
    struct Ender {
        DWORD pid;
        ~Ender() {
            if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
                ::TerminateProcess(h, 0);
                ::CloseHandle(h);
            }
        }
    } end_foreign{static_cast<DWORD>(foreign)};

    std::vector<uint32_t> found;
    EXPECT_TRUE(test::win::eventually(10, [&] {
        found = find_webview2_pids();
        return std::find(found.begin(), found.end(), webview.pid()) != found.end();
    }));
    EXPECT_EQ(std::find(found.begin(), found.end(), other.pid()), found.end());
    EXPECT_EQ(std::find(found.begin(), found.end(), static_cast<uint32_t>(foreign)), found.end());
    EXPECT_EQ(std::find(found.begin(), found.end(), ::GetCurrentProcessId()), found.end());
    trim_webview_memory();
    // Trimming takes pages away; it ends nothing.
    EXPECT_EQ(webview.wait(0), -1);
}


// What goes when, in the order it goes.
using Departures = std::shared_ptr<std::vector<std::string>>;

// Says when its loop goes: a loop's services are the last of it.
class LoopWitness : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit LoopWitness(boost::asio::execution_context& loop) : service(loop) {}
    ~LoopWitness() override {
        if (gone) gone->push_back("loop");
    }
    void shutdown() override {}
    Departures gone;
};

// Services that leave a handler queued on their loop and run until cancelled.
class QueuingServices : public ServiceHost {
public:
    QueuingServices(Departures gone, std::shared_ptr<std::atomic<bool>> running)
        : gone_(std::move(gone)), running_(std::move(running)) {}
    ~QueuingServices() override { gone_->push_back("services"); }
    void run(boost::asio::io_context& loop) override {
        boost::asio::use_service<LoopWitness>(loop).gone = gone_;
        struct Queued {
            Departures gone;
            ~Queued() {
                if (gone) gone->push_back("queued");
            }
        };
        auto queued = std::make_shared<Queued>();
        queued->gone = gone_;
        boost::asio::post(loop, [queued = std::move(queued)] {});
        *running_ = true;
        cancelled_.get_future().wait();
    }
    void cancel() override {
        if (!cancel_sent_.exchange(true)) cancelled_.set_value();
    }
    UpdateNotice& update_notice() override { throw std::logic_error("no update notice here"); }
    std::optional<StartReport> start_report() override { return std::nullopt; }

private:
    Departures gone_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::promise<void> cancelled_;
    std::atomic<bool> cancel_sent_{false};
};

// The services' sockets and timers belong to their loop: they go before it (after it, they would
// take its freed locks), and after the handlers left on it, which may still refer to them.
TEST(ServiceLoop, ServicesGoAfterWhatIsLeftQueuedAndBeforeTheirLoop) {
    auto gone = std::make_shared<std::vector<std::string>>();
    auto running = std::make_shared<std::atomic<bool>>(false);
    {
        DesktopCore core(ServiceConfig{}, [gone, running](const ServiceConfig&) {
            return std::make_shared<QueuingServices>(gone, running);
        });
        core.start_services({});
        ASSERT_TRUE(test::win::eventually(20, [&] { return running->load(); }));
        core.request_quit();
        EXPECT_EQ(core.finish(nullptr, [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }), 0);
    }
    EXPECT_EQ(*gone, (std::vector<std::string>{"queued", "services", "loop"}));
}

// Services that end on their own: at once with a failure (a web port refused), or once cancelled
// after reporting their start (with `ingest_error`).
class EndingServices : public ServiceHost {
public:
    EndingServices(bool fail, std::optional<std::string> ingest_error)
        : fail_(fail), ingest_error_(std::move(ingest_error)) {}
    void run(boost::asio::io_context&) override {
        if (fail_) throw WebPortError("cannot open the web port 127.0.0.1:1: in use", WSAEADDRINUSE);
        {
            std::lock_guard lock(mutex_);
            report_ = StartReport{ingest_error_};
        }
        cancelled_.get_future().wait();
    }
    void cancel() override {
        if (!cancel_sent_.exchange(true)) cancelled_.set_value();
    }
    UpdateNotice& update_notice() override { throw std::logic_error("no update notice here"); }
    std::optional<StartReport> start_report() override {
        std::lock_guard lock(mutex_);
        return report_;
    }

private:
    const bool fail_;
    const std::optional<std::string> ingest_error_;
    std::mutex mutex_;
    std::optional<StartReport> report_;
    std::promise<void> cancelled_;
    std::atomic<bool> cancel_sent_{false};
};

void sleep_pump(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

// A service thread that has ended will never answer: the readiness wait stops with it, not when
// its time is up, so the failure is shown at once.
TEST(ReadinessWait, EndsWhenTheServiceThreadEnds) {
    ServiceConfig config;
    config.web_port = test::free_port();  // nothing answers there
    DesktopCore core(config, [](const ServiceConfig&) { return std::make_shared<EndingServices>(true, std::nullopt); });
    core.start_services({});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(core.wait_for_own_page(READY_TIMEOUT_S, sleep_pump));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("readiness wait after the service thread ended: %.2f s (limit %.0f s)\n", waited, READY_TIMEOUT_S);
    EXPECT_LT(waited, READY_TIMEOUT_S / 2);
    EXPECT_NE(core.services_failure(), nullptr);
    EXPECT_EQ(core.wait_for_ingest_problem(READY_TIMEOUT_S, sleep_pump), std::nullopt);
    EXPECT_EQ(core.finish(nullptr, sleep_pump), 0);
}

// Once the services have tried the ingest port, its failure reaches the shell (which tells the user).
TEST(ReadinessWait, AnIngestPortThatCouldNotBeOpenedIsReported) {
    for (const auto& error : {std::optional<std::string>(), std::optional<std::string>("cannot open the RTMP port")}) {
        SCOPED_TRACE(error.value_or("none"));
        DesktopCore core(ServiceConfig{},
                         [error](const ServiceConfig&) { return std::make_shared<EndingServices>(false, error); });
        core.start_services({});
        EXPECT_EQ(core.wait_for_ingest_problem(30.0, sleep_pump), error);
        core.request_quit();
        EXPECT_EQ(core.finish(nullptr, sleep_pump), 0);
    }
}

}  // namespace
}  // namespace tv::desktop
