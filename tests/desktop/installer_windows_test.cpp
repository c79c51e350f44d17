// The installer made by makensis (from the shipped build), under wine: it installs silently with
// the updater's three switches, per user; the installed program finds its pages beside itself and
// answers status; its uninstaller removes it. scripts/test-windows-desktop.sh sets TV_INSTALLER.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>

#include "desktop/tray_windows.h"
#include "desktop/windows_support.h"
#include "support/support.h"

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

bool uninstall_key_present() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarrowvane", 0,
                        KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}

TEST(Installer, InstallsSilentlyPerUserRunsAndUninstalls) {
    const std::string setup = test::win::path_from_env("TV_INSTALLER");
    if (setup.empty()) GTEST_SKIP() << "run by scripts/test-windows-desktop.sh";
    test::TempDir dir;
    const std::string folder = known_folder(FOLDERID_LocalAppData) + "\\Programs\\Tarrowvane";
    const std::string menu_link = known_folder(FOLDERID_Programs) + "\\Tarrowvane.lnk";

    {
        test::win::Process install(setup, {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}, {},
                                   dir.file("setup.out"), dir.file("setup.err"));
        ASSERT_TRUE(install.started());
        EXPECT_EQ(install.wait(120), 0);
    }
    for (const char* name : {"tarrowvane.exe", "index.html", "obs.html", "dock.html", "favicon.ico", "Uninstall.exe"}) {
        EXPECT_TRUE(fs::exists(u8(folder + "\\" + name))) << name;
    }
    EXPECT_TRUE(fs::exists(u8(menu_link)));
    EXPECT_TRUE(uninstall_key_present());

    {
        // The installed program, in a profile of its own: its pages come from beside it.
        const int web = test::free_port(), ingest = test::free_port();
        test::win::Process program(folder + "\\tarrowvane.exe", {"--minimized"},
                                   {{"APPDATA", dir.path() + "/Roaming"},
                                    {"LOCALAPPDATA", dir.path() + "/Local"},
                                    {"TARROWVANE_WEB_PORT", std::to_string(web)},
                                    {"TARROWVANE_INGEST_PORT", std::to_string(ingest)}},
                                   dir.file("program.out"), dir.file("program.err"));
        ASSERT_TRUE(program.started());
        EXPECT_TRUE(eventually(60, [&] { return get(web, "/api/status").rfind("HTTP/1.1 200", 0) == 0; }));
        const std::string page = get(web, "/");
        EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
        EXPECT_NE(page.find("<html"), std::string::npos);
        HWND tray = nullptr;
        ASSERT_TRUE(eventually(20, [&] { return (tray = ::FindWindowW(TRAY_WINDOW_CLASS, nullptr)) != nullptr; }));
        ::PostMessageW(tray, WM_COMMAND, MAKEWPARAM(CMD_QUIT, 0), 0);
        EXPECT_EQ(program.wait(30), 0);
        // The shipped build is silent.
        EXPECT_EQ(test::read_file(dir.file("program.err")), "");
    }

    {
        // The uninstaller hands over to a copy of itself and returns at once.
        test::win::Process uninstall(folder + "\\Uninstall.exe", {"/S"}, {}, dir.file("un.out"), dir.file("un.err"));
        ASSERT_TRUE(uninstall.started());
        EXPECT_EQ(uninstall.wait(60), 0);
    }
    // Its last step removes the registration.
    EXPECT_TRUE(eventually(60, [&] { return !uninstall_key_present(); }));
    EXPECT_FALSE(fs::exists(u8(folder)));
    EXPECT_FALSE(fs::exists(u8(menu_link)));
}

}  // namespace
}  // namespace tv::desktop
