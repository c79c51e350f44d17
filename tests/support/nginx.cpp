#include "support/nginx.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tv::test {

namespace {
constexpr const char* kModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
constexpr const char* kConfig = "nginx-rtmp.conf";
}  // namespace

bool NginxRtmp::available() { return have_program("nginx") && ::access(kModule, R_OK) == 0; }

NginxRtmp::NginxRtmp() : NginxRtmp(Options{}) {}

NginxRtmp::NginxRtmp(Options options) : options_(std::move(options)) {
    port_ = options_.port > 0 ? options_.port : free_port();
}

NginxRtmp::~NginxRtmp() {
    if (child_ && child_->running()) {
        ::kill(child_->pid(), SIGCONT);  // a stopped nginx cannot act on SIGQUIT
        child_->stop(SIGQUIT, 3.0);
    }
}

std::string NginxRtmp::config_text() const {
    std::ostringstream c;
    c << "load_module " << kModule << ";\n"
      << "daemon off;\n"
      << "master_process off;\n"
      << "worker_processes 1;\n"
      << "pid nginx.pid;\n"
      << "error_log error.log info;\n"
      << "events { worker_connections 64; }\n"
      << "rtmp {\n"
      << "    server {\n"
      << "        listen 127.0.0.1:" << port_ << ";\n"
      << "        chunk_size 4096;\n";
    for (const auto& app : options_.applications) {
        c << "        application " << app << " {\n"
          << "            live on;\n";
        // A recording asked for in the extra directives must not be switched off here.
        if (options_.app_directives.find("record ") == std::string::npos) c << "            record off;\n";
        if (!options_.app_directives.empty()) c << "            " << options_.app_directives << "\n";
        c << "        }\n";
    }
    c << "    }\n"
      << "}\n";
    return c.str();
}

void NginxRtmp::write_config() {
    std::ofstream out(dir_.file(kConfig));
    out << config_text();
    if (!out) throw std::runtime_error("cannot write nginx config");
    config_written_ = true;
}

bool NginxRtmp::start(double timeout_s) {
    if (!config_written_) write_config();
    if (child_ && child_->running()) return true;
    child_.reset();
    const std::string prefix = dir_.path() + "/";
    child_ = std::make_unique<Child>(std::vector<std::string>{"nginx", "-p", prefix, "-c", kConfig, "-e", "error.log"},
                                     dir_.file("stdout.log"));
    if (!wait_for_port(port_, timeout_s)) return false;
    return child_->running();
}

void NginxRtmp::stop() {
    if (!child_) return;
    if (child_->running()) {
        ::kill(child_->pid(), SIGCONT);
        child_->stop(SIGQUIT, 5.0);
    }
    child_.reset();
}

void NginxRtmp::kill() {
    if (!child_) return;
    if (child_->running()) child_->stop(SIGKILL, 5.0);
    child_.reset();
    // A killed nginx leaves its pid file behind; a restart would otherwise complain.
    ::unlink(dir_.file("nginx.pid").c_str());
}

void NginxRtmp::signal(int sig) {
    if (child_ && child_->running()) ::kill(child_->pid(), sig);
}

bool NginxRtmp::running() { return child_ && child_->running(); }

std::string NginxRtmp::url(const std::string& app) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app;
}

std::string NginxRtmp::error_log() const { return read_file(dir_.file("error.log")); }

}  // namespace tv::test
