#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"
#include "support/support.h"
#include "update/updater.h"

namespace tv::update {
namespace {

std::string wait_for_file(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        if (std::filesystem::exists(path)) return tv::test::read_file(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

TEST(RunInstaller, StartsDetachedWithTheSwitchesAndNoDescriptorOfOurs) {
    tv::test::TempDir tmp;
    const std::string dir = tmp.path() + "/with blank";
    std::filesystem::create_directories(dir);
    const std::string script = dir + "/installer.run";
    {
        FILE* f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(
            "#!/bin/sh\n"
            "d=\"$(dirname \"$0\")\"\n"
            "for a in \"$@\"; do echo \"$a\"; done > \"$d/args\"\n"
            "echo $$ > \"$d/pid\"\n"
            "echo installer output; echo installer output >&2\n"
            "mv \"$d/args\" \"$d/done\"\n"
            "exec sleep 30\n",
            f);
        std::fclose(f);
        ::chmod(script.c_str(), 0700);
    }
    // Descriptors a careless launch would hand on: a file and a socket opened without CLOEXEC.
    const std::string marker = tmp.file("marker-file");
    int file_fd = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
    int sock_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file_fd, 3);
    ASSERT_GE(sock_fd, 3);

    // Our standard output and error are a file of our own for the launch, so that a child handed
    // them is told apart from one given the null device, whatever the test's own are connected to.
    const std::string ours = tmp.file("our-output");
    const int ours_fd = ::open(ours.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(ours_fd, 3);
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    ::dup2(ours_fd, 1);
    ::dup2(ours_fd, 2);
    auto t0 = std::chrono::steady_clock::now();
    const bool launched = run_installer(script);
    const auto took = std::chrono::steady_clock::now() - t0;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    for (int fd : {saved_out, saved_err, ours_fd}) ::close(fd);
    EXPECT_TRUE(launched);
    EXPECT_LT(took, std::chrono::seconds(10));  // does not wait (the installer lives 30 s)

    EXPECT_EQ(wait_for_file(dir + "/done"), "/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n");
    EXPECT_EQ(tv::test::read_file(ours).find("installer output"), std::string::npos) << tv::test::read_file(ours);
    const pid_t pid = static_cast<pid_t>(std::stol(tv::test::read_file(dir + "/pid")));
    // Wait until the script has become the sleep, whose descriptors are the ones it was given.
    std::string comm;
    for (int i = 0; i < 250 && comm != "sleep\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        comm = tv::test::read_file("/proc/" + std::to_string(pid) + "/comm");
    }
    ASSERT_EQ(comm, "sleep\n");
    // The loader opens and closes libraries as the sleep starts (a passing descriptor 3): one of
    // ours would stay, so look until only the standard three are left or the deadline passes.
    std::map<int, std::string> fds;
    tv::test::wait_until(
        [&] {
            fds.clear();
            for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
                std::error_code ec;
                fds[std::stoi(e.path().filename().string())] = std::filesystem::read_symlink(e.path(), ec).string();
            }
            return fds.size() <= 3 && (fds.empty() || fds.rbegin()->first < 3);
        },
        5.0);
    EXPECT_EQ(fds[1], "/dev/null");
    EXPECT_EQ(fds[2], "/dev/null");
    for (const auto& [fd, target] : fds) EXPECT_LT(fd, 3) << fd << " -> " << target;
    // Its own session: the session id (sixth field of stat) is its own process id.
    const std::string stat = tv::test::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session, std::to_string(pid));
    ::kill(pid, SIGKILL);
    ::close(file_fd);
    ::close(sock_fd);
}

TEST(RunInstaller, MissingOrNotRunnableIsFalseWithAnErrorLine) {
    tv::test::TempDir tmp;
    const std::string not_exec = tmp.file("plain.run");
    std::fclose(std::fopen(not_exec.c_str(), "w"));
    for (const std::string& path : {tmp.file("missing.run"), not_exec}) {
        tv::log::Capture cap;
        EXPECT_FALSE(run_installer(path)) << path;
        EXPECT_TRUE(cap.contains(" - updater - ERROR - Failed to launch installer")) << path;
    }
}

}  // namespace
}  // namespace tv::update
