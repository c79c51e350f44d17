// Names and numbers of the desktop shell, shared by its core and its window parts.
#pragma once

#include <string>
#include <string_view>

namespace tv::desktop {

// Every log line of the desktop shell goes through this logger.
inline constexpr const char* LOGGER = "desktop_app";

// The configuration file is the control service's settings file.
inline constexpr const char* CONFIG_FILE = "tarrowvane_config.json";
inline constexpr const char* KEY_STARTUP_ENABLED = "startup_enabled";
inline constexpr const char* KEY_LAST_UPDATE_ATTEMPT = "last_update_attempt";

// Content area the control page is laid out for. GTK sizes the content area and the
// window manager adds its own decorations, so no border allowance is added here.
inline constexpr int DEFAULT_CLIENT_WIDTH = 1260;
inline constexpr int DEFAULT_CLIENT_HEIGHT = 760;
inline constexpr int MIN_WIDTH = 800;
inline constexpr int MIN_HEIGHT = 600;

// Readiness wait before the window opens.
inline constexpr double READY_TIMEOUT_S = 10.0;
inline constexpr double READY_PROBE_TIMEOUT_S = 1.0;
inline constexpr double READY_POLL_INTERVAL_S = 0.1;

// Longest wait for the service thread after the window loop has ended.
inline constexpr double QUIT_WAIT_S = 10.0;

// "Tarrowvane v" followed directly by the version text.
inline std::string app_title(std::string_view version) { return "Tarrowvane v" + std::string(version); }

// Fixed messages shown on the page when an installation fails.
inline constexpr const char* SCRIPT_HASH_MISMATCH =
    "showUpdateError('Echec de verification \xE2\x80\x94 le fichier a ete supprime.')";
inline constexpr const char* SCRIPT_DOWNLOAD_FAILED =
    "showUpdateError('Le telechargement a echoue. Verifie ta connexion.')";
inline constexpr const char* SCRIPT_UNEXPECTED = "showUpdateError('Une erreur inattendue est survenue.')";

// The message one of those scripts shows (where there is no page to run it, the tray shows it).
inline std::string update_error_message(std::string_view script) {
    constexpr std::string_view head = "showUpdateError('", tail = "')";
    if (script.size() < head.size() + tail.size() || script.substr(0, head.size()) != head) return std::string(script);
    return std::string(script.substr(head.size(), script.size() - head.size() - tail.size()));
}

// The tray menu.
inline constexpr const char* MENU_SHOW = "Show";
inline constexpr const char* MENU_QUIT = "Quit";
inline constexpr const char* MENU_START_WITH_WINDOWS = "Start with Windows";
inline std::string menu_install_update(std::string_view version) { return "Install update " + std::string(version); }

}  // namespace tv::desktop
