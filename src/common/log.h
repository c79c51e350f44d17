// Named loggers with one line layout for the whole process:
//   2026-12-16 22:06:38,425 - server - WARNING - message
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace tv::log {

// The logger of one component ("server", "rtmp_server", "ring_buffer", "updater", "desktop_app").
// Created on first use; every logger writes through the same sinks.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Level for every logger, present and future (INFO unless changed).
void set_level(spdlog::level::level_enum level);

// Silent mode: every logger off for the whole process, before anything else logs.
void set_silent(bool silent);
bool is_silent();

// Lines per second the whole process writes at most (0: no ceiling); what passes it is counted
// and reported in one line. A flood from one source must not fill the disk.
inline constexpr size_t kDefaultLineCeiling = 1000;
void set_line_ceiling(size_t lines_per_second);

// Sends lines to standard error (default on) or not.
void set_stderr_enabled(bool enabled);

// Collects formatted lines in memory while it lives; for tests.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<std::string> lines() const;
    // Lines that contain `needle`.
    std::vector<std::string> matching(std::string_view needle) const;
    bool contains(std::string_view needle) const { return !matching(needle).empty(); }
    void clear();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Python-style text of a flag in log lines.
inline const char* py_bool(bool b) { return b ? "True" : "False"; }

}  // namespace tv::log
