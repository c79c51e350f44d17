// The Windows tray: a hidden window that owns the notification-area icon, receives its clicks and
// menu commands, and runs work handed over from other threads. Everything but post() runs on the
// thread that created it, which must run a message loop.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

namespace tv::desktop {

// The window's class name: other programs (and tests) find the running instance's tray by it.
inline constexpr const wchar_t* TRAY_WINDOW_CLASS = L"TarrowvaneTrayWindow";

// The message the shell sends the window for the icon's clicks.
inline constexpr UINT TRAY_CALLBACK_MESSAGE = WM_APP + 1;

// Menu command identifiers (WM_COMMAND's low word).
enum TrayCommand : UINT { CMD_SHOW = 1, CMD_START_WITH_WINDOWS = 2, CMD_INSTALL_UPDATE = 3, CMD_QUIT = 4 };

// What the menu shows when it opens.
struct TrayMenuState {
    bool start_with_windows = false;
    std::optional<std::string> update_version;  // "Install update X.Y.Z" when set
};

// "Show" (default), "Start with Windows" (check item), "Install update X.Y.Z" (when offered),
// separator, "Quit". The caller destroys it.
HMENU build_tray_menu(const TrayMenuState& state);

struct TrayActions {
    std::function<void()> show;
    // The menu's "Quit", and a polite close from another program (WM_CLOSE: taskkill without /f,
    // an installer).
    std::function<void()> quit;
    std::function<void()> toggle_start_with_windows;
    std::function<void()> install_update;
    std::function<TrayMenuState()> menu_state;
    // The session ends (logoff, shutdown): the system may end the process once this returns.
    std::function<void()> end_session;
};

class TrayWindow {
public:
    // Creates the hidden window. Throws std::runtime_error when it cannot be created.
    explicit TrayWindow(TrayActions actions);
    // Takes the icon out of the tray and destroys the window.
    ~TrayWindow();
    TrayWindow(const TrayWindow&) = delete;
    TrayWindow& operator=(const TrayWindow&) = delete;

    // Puts the icon in the notification area; false when the shell refuses it. The icon handle
    // becomes the window's (destroyed with it).
    bool add_icon(const std::string& tooltip, HICON icon);
    // Takes the icon out; false when it was not there or the shell refuses.
    bool remove_icon();
    bool icon_shown() const { return icon_shown_; }

    // A balloon notification from the icon; false when no icon is shown or the shell refuses.
    bool notify(const std::string& title, const std::string& text, bool warning = false);

    // Any thread: runs `fn` on the window's thread, from its message loop. False when the window
    // is gone (the work is dropped). The work waits in the window's own queue; the message only
    // wakes the window, so a message posted by another program carries nothing to run.
    bool post(std::function<void()> fn);

    HWND handle() const { return hwnd_; }

private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    void show_menu();
    void command(UINT id);
    bool register_icon();
    void run_posted();

    TrayActions actions_;
    HWND hwnd_ = nullptr;
    HICON icon_ = nullptr;
    std::wstring tooltip_;
    bool icon_shown_ = false;
    bool version_4_ = false;
    UINT taskbar_created_ = 0;

    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;  // guarded by queue_mutex_
    bool wake_posted_ = false;                 // guarded by queue_mutex_
    bool accepting_ = true;                    // guarded by queue_mutex_
};

// The tray icon's image: the file the icon search finds, when Windows can load it as an icon
// (favicon.ico), else the generated violet square. Never null unless the system is out of resources.
HICON load_tray_icon(const std::vector<std::string>& folders);

}  // namespace tv::desktop
