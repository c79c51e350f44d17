// ControlService: the program's service around the media path. It owns the settings file, the
// web application with its routes and API handlers, the update checks and the pending update,
// and the media path itself, which it drives through routing::MediaPath only.
//
// Threads: everything runs on the service loop except the settings writes (the settings thread)
// and the announcement of an update (any thread, under a mutex).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/async_mutex.h"
#include "common/json_py.h"
#include "control/api_reply.h"
#include "control/service_config.h"
#include "update/update_notice.h"

namespace boost::asio {
class thread_pool;
}

namespace tv {

class StreamController;

namespace settings {
class SettingsFile;
}

namespace control {

class WebApp;

class ControlService : public UpdateNotice {
public:
    static constexpr const char* SETTINGS_FILE = "tarrowvane_config.json";

    // Reads the settings file (running on defaults when it cannot), builds the media path with
    // the stored destination, and the routes.
    explicit ControlService(ServiceConfig config = {});
    ~ControlService() override;
    ControlService(const ControlService&) = delete;
    ControlService& operator=(const ControlService&) = delete;

    // ---- service lifecycle (on the service loop) ----
    // Starts the media path (its start line first, unless it runs already).
    boost::asio::awaitable<void> start();
    boost::asio::awaitable<void> stop();

    // ---- pending update (any thread) ----
    void announce(std::shared_ptr<const PendingUpdate> update) override;
    std::shared_ptr<const PendingUpdate> pending_update() const;

    // The application the HTTP server serves.
    WebApp& web_app() { return *_web_app; }
    // Why the media path could not open its ingest port, if it could not.
    std::optional<std::string> ingest_error() const;
    // The media path it owns (tests reach it directly; the service uses _media).
    StreamController& controller() { return *_controller; }

    // ---- fields ----
    ServiceConfig config_;
    std::string bind_host;
    int web_port;

    // ---- settings file (any thread, serialised by the file module) ----
    ordered_json _read_settings();
    // Read-modify-write of the service's keys; false (and an error line) when it failed.
    bool _write_settings();
    // The same write with the file work (lock, fsync, rename) on the settings thread, awaited:
    // the loop goes on meanwhile, and writes land in the order they were asked for.
    boost::asio::awaitable<bool> _save_settings();
    // The service's keys as they stand now (keys protected), to lay over the file's object.
    std::function<void(ordered_json&)> _settings_patch();
    // What one write did: the failure's text, or where it kept an unreadable file aside (and why).
    struct SettingsWrite {
        std::optional<std::string> error;
        std::optional<std::string> kept_aside;
        std::string kept_reason;
    };
    // Lays `patch` over the file; any thread. Logs the outcome.
    SettingsWrite _store_settings(const std::function<void(ordered_json&)>& patch);
    // Records a write's outcome for the status (loop).
    void _settings_written(const SettingsWrite& write);
    // Why the settings cannot be saved (the folder cannot be made, the last write failed);
    // none after a write that succeeded. Loop only; the status reports it.
    std::optional<std::string> _settings_error;
    // The settings file could not be read at start, so the service runs on defaults: why, where
    // the file is, and where the first write kept it aside. Loop only; the status reports it.
    struct UnreadableSettings {
        std::string reason;
        std::string file;
        std::optional<std::string> kept_as;
    };
    std::optional<UnreadableSettings> _settings_unreadable;
    // Settings changes take turns: a route holds its turn from its first read of the values to
    // the end of its write (or its undo), so no change sees or undoes another's.
    AsyncMutex _settings_turns;

    ordered_json _widget_settings;
    bool _twitter_prompt_seen = false;
    std::string _version;

    // ---- HTTP application ----
    void _init_routes();
    void _init_cors();
    using ApiReply = control::ApiReply;
    // Delay and processing (POST bodies as sent).
    ApiReply _api_delay_set(const std::string& body);
    boost::asio::awaitable<ApiReply> _api_start();
    boost::asio::awaitable<ApiReply> _api_stop();
    ApiReply _api_skip();
    // Status and loss figures; never suspends. Throws on an internal failure (server's 500).
    ApiReply _api_status();
    // Destination and keys.
    ApiReply _api_ingest_get();
    boost::asio::awaitable<ApiReply> _api_ingest_set(std::string body);
    ApiReply _api_key_get();
    ApiReply _api_key_set(const std::string& body);
    ApiReply _api_forward_target_get();
    boost::asio::awaitable<ApiReply> _api_forward_target_set(std::string body);
    ApiReply _api_stream_keys_get();
    boost::asio::awaitable<ApiReply> _api_stream_keys_set(std::string body);
    // Overlay and onboarding.
    ApiReply _api_widget_get();
    boost::asio::awaitable<ApiReply> _api_widget_set(std::string body);
    ApiReply _api_onboarding_get();
    boost::asio::awaitable<ApiReply> _api_onboarding_set(std::string body);
    // Update check: the manifest request runs on a worker thread while the loop goes on.
    boost::asio::awaitable<ApiReply> _api_check_update();
#ifdef TARROWVANE_MANIFEST_URL
    std::string _manifest_url = TARROWVANE_MANIFEST_URL;
#else
    std::string _manifest_url;
#endif
    std::string _manifest_ca_file;  // tests trust their own certificate authority
    std::unique_ptr<boost::asio::thread_pool> _update_check_pool;  // created by the first check
    std::atomic<bool> _update_checks_cancelled{false};
    // A stopping service: checks under way end within about a second and no new one waits.
    void _cancel_update_checks();
    // Waits (off the loop) until the check worker has ended, so nothing it posts outlives the loop.
    boost::asio::awaitable<void> _end_update_checks();
    // Page files: the page folder is looked up afresh on every request.
    std::string _serve_index() const;
    std::string _serve_widget() const;
    std::string _serve_dock() const;
    // The page folder: config_.web_dir when given, else the search of get_static_dir().
    std::string _page_folder() const;
    std::string _static_dir;  // bound to the static route at registration

private:
    std::unique_ptr<StreamController> _controller;
    routing::MediaPath* _media = nullptr;  // _controller, as the service drives it
    std::unique_ptr<WebApp> _web_app;
    // One thread: settings writes keep their order; also where a stopping service waits for the
    // update-check worker.
    std::unique_ptr<boost::asio::thread_pool> _settings_pool;
    std::shared_ptr<settings::SettingsFile> _settings_file;

    mutable std::mutex _pending_update_mutex;
    std::shared_ptr<const PendingUpdate> _pending_update;
};

}  // namespace control
}  // namespace tv
