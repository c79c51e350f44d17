// nginx with its RTMP module as a destination server for tests: its own prefix folder, config,
// logs and pid file, on a free loopback port, started in the foreground and stopped by the test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/support.h"

namespace tv::test {

class NginxRtmp {
public:
    struct Options {
        std::vector<std::string> applications{"live", "app"};
        // Extra directives placed in every application block (e.g. "record all;").
        std::string app_directives;
        int port = 0;  // 0: a free port
    };

    // Whether nginx and its RTMP module are installed.
    static bool available();

    NginxRtmp();
    explicit NginxRtmp(Options options);
    ~NginxRtmp();
    NginxRtmp(const NginxRtmp&) = delete;
    NginxRtmp& operator=(const NginxRtmp&) = delete;

    // Writes the config (first call) and starts nginx; true once it accepts connections.
    // May be called again after stop()/kill() to restart on the same port.
    bool start(double timeout_s = 10.0);
    // Graceful stop (SIGQUIT) and wait.
    void stop();
    // Hard stop (SIGKILL), as a crash would.
    void kill();
    // Sends a signal (e.g. SIGSTOP / SIGCONT) to the running nginx.
    void signal(int sig);
    bool running();

    int port() const { return port_; }
    // "rtmp://127.0.0.1:<port>/<app>"
    std::string url(const std::string& app = "live") const;
    const std::string& prefix() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string config_text() const;
    std::string error_log() const;

private:
    void write_config();

    Options options_;
    TempDir dir_;
    int port_ = 0;
    bool config_written_ = false;
    std::unique_ptr<Child> child_;
};

}  // namespace tv::test
