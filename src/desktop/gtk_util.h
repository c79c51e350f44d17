// Small GTK-side helpers: running work on the GTK main thread, and opening a link in the user's
// browser.
#pragma once

#include <functional>
#include <string>

namespace tv::desktop {

// Runs `fn` on the GTK main thread (at once when called there). Exceptions are logged and dropped.
void run_on_main(std::function<void()> fn);

// Runs `fn` on the GTK main thread from its loop, never at once: for work that must not run
// inside the signal handler that asks for it (destroying the widget that emits the signal).
void post_to_main(std::function<void()> fn);

// Hands an http(s) address to xdg-open: no shell, no descriptor of ours but 0-2, own session.
// False when it cannot be started.
bool open_in_browser(const std::string& uri);

// Marks every descriptor above 2 close-on-exec. The web view starts its helper processes with
// the descriptors it inherits; none of our sockets or files may go with them.
void mark_descriptors_close_on_exec();

// Whether a StatusNotifier host is there to show a tray icon (session bus, watcher, host).
bool status_notifier_host_available();

}  // namespace tv::desktop
