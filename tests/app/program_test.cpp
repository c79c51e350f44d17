// The tarrowvane program as a user starts it, without a display: banner, API, interrupt, exit
// statuses, command line and the one-instance lock.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/http_client.h"
#include "support/program.h"
#include "support/support.h"

namespace tv::test {
namespace {

namespace fs = std::filesystem;

// The banner names the ports in force; "3000"/"1935" stand where they go.
std::string banner(int web, int ingest) {
    std::string text =
        "\n"
        "╔══════════════════════════════════════════════════════════════╗\n"
        "║                    Tarrowvane Server                        ║\n"
        "╠══════════════════════════════════════════════════════════════╣\n"
        "║  HTTP Server:  http://127.0.0.1:3000                         ║\n"
        "║  RTMP Server:  rtmp://127.0.0.1:1935/live                    ║\n"
        "║                                                               ║\n"
        "║  Open http://127.0.0.1:3000 in your browser                  ║\n"
        "║  Configure OBS to stream to: rtmp://127.0.0.1:1935/live      ║\n"
        "╚══════════════════════════════════════════════════════════════╝\n"
        "        \n";
    for (const auto& [from, to] : {std::pair<std::string, int>{":3000", web}, {":1935", ingest}}) {
        // The padding shrinks by what the port text grows, so the box keeps its width.
        const std::string port = ":" + std::to_string(to);
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + port.size())) {
            text.replace(at, from.size(), port);
            const size_t bar = text.find("║", at);
            if (port.size() >= from.size())
                text.erase(bar - (port.size() - from.size()), port.size() - from.size());
            else
                text.insert(bar, from.size() - port.size(), ' ');
        }
    }
    return text;
}

std::string program() {
    const char* bin = std::getenv("TV_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/tarrowvane";
}

// One run of the program with its own folders and ports; stdout and stderr kept apart.
class Program : public tv::test::Program {
public:
    Program(const TempDir& home, std::vector<std::string> args, int web_port, int ingest_port, const std::string& tag,
            const std::string& binary = program())
        : tv::test::Program(options(home, std::move(args), web_port, ingest_port, tag, binary)) {}
    int interrupt(int sig = SIGINT) { return tv::test::Program::interrupt(sig); }

private:
    static Options options(const TempDir& home, std::vector<std::string> args, int web_port, int ingest_port,
                           const std::string& tag, const std::string& binary) {
        Options o;
        o.argv = {binary};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.drop_env = {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_", "TARROWVANE_", "HOME="};
        o.env = {"HOME=" + home.path(),
                 "XDG_CONFIG_HOME=" + home.path() + "/config",
                 "XDG_DATA_HOME=" + home.path() + "/data",
                 "XDG_CACHE_HOME=" + home.path() + "/cache",
                 "TARROWVANE_WEB_PORT=" + std::to_string(web_port),
                 "TARROWVANE_INGEST_PORT=" + std::to_string(ingest_port)};
        o.out_path = home.file(tag + ".out");
        o.err_path = home.file(tag + ".err");
        return o;
    }
};

class ProgramTest : public ::testing::Test {
protected:
    std::string lock_file() const { return home.path() + "/config/Tarrowvane/tarrowvane.lock"; }
    TempDir home;
    int web = free_port();
    int ingest = free_port();
};

TEST_F(ProgramTest, HeadlessRunServesUntilInterrupted) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Program p(home, {}, web, ingest, "run" + std::to_string(sig));
        ASSERT_TRUE(wait_for_port(web, 15.0)) << p.err();
        EXPECT_TRUE(wait_for_port(ingest, 15.0));
        auto status = get(web, "/api/status");
        EXPECT_EQ(status.status, 200);
        EXPECT_NE(status.body.find("\"is_running\": true"), std::string::npos);
        EXPECT_EQ(get(web, "/").status, 200);  // the source tree's pages
        EXPECT_EQ(read_file(lock_file()), std::to_string(p.pid()));

        EXPECT_EQ(p.interrupt(sig), 0);
        const std::string out = p.out();
        EXPECT_NE(out.find(banner(web, ingest)), std::string::npos) << out;
        EXPECT_TRUE(out.size() >= 18 && out.substr(out.size() - 18) == "\nShutting down...\n") << out;
        EXPECT_LT(out.find(banner(web, ingest)), out.find("Shutting down..."));
        const std::string err = p.err();
        EXPECT_NE(err.find(" - server - INFO - HTTP server started on http://127.0.0.1:" + std::to_string(web)),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(" - server - INFO - Tarrowvane server stopped"), std::string::npos);
        EXPECT_EQ(err.find(" - DEBUG - "), std::string::npos);
        EXPECT_FALSE(fs::exists(lock_file()));
        EXPECT_FALSE(wait_for_port(web, 0.2));
    }
}

TEST_F(ProgramTest, ASecondInstanceIsRefusedAndNamesTheRunningOnesPage) {
    Program first(home, {}, web, ingest, "first");
    ASSERT_TRUE(wait_for_port(web, 15.0)) << first.err();
    const std::string running_page = "Tarrowvane is already running.\n\nOpen http://127.0.0.1:" + std::to_string(web) +
                                     "/ in your browser to use it.";
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--minimized"}}) {
        SCOPED_TRACE(args.empty() ? "" : args[0]);
        // Started for other ports: it names the page of the copy that runs, not its own.
        Program second(home, args, free_port(), free_port(), "second");
        EXPECT_EQ(second.wait(), 0);
        EXPECT_EQ(second.out(), "Tarrowvane is already running. Only one instance is allowed.\n");
        // Headless: no tray to point to, so the running instance's page.
        EXPECT_NE(second.err().find(running_page), std::string::npos) << second.err();
        EXPECT_EQ(second.err().find("tray"), std::string::npos);
    }
    {
        // The command line is answered whether or not a copy runs.
        Program help(home, {"--help"}, free_port(), free_port(), "help");
        EXPECT_EQ(help.wait(), 0);
        EXPECT_EQ(help.out().rfind("usage: tarrowvane [-h] [--minimized]\n", 0), 0u) << help.out();
        Program bad(home, {"--bogus"}, free_port(), free_port(), "bogus");
        EXPECT_EQ(bad.wait(), 2);
        EXPECT_EQ(bad.out(), "");
    }
    {
        // The port note is only ever read as a port number: anything else names no address.
        const std::string note = home.path() + "/config/Tarrowvane/tarrowvane.port";
        EXPECT_EQ(read_file(note), std::to_string(web));
        for (const char* damaged : {"3000/evil", "70000", "", "12345678901234567890"}) {
            SCOPED_TRACE(damaged);
            std::ofstream(note, std::ios::trunc) << damaged;
            Program second(home, {}, free_port(), free_port(), "damaged");
            EXPECT_EQ(second.wait(), 0);
            EXPECT_NE(second.err().find("Tarrowvane is already running."), std::string::npos) << second.err();
            EXPECT_EQ(second.err().find("http"), std::string::npos) << second.err();
        }
        std::ofstream(note, std::ios::trunc) << web;
    }
    // The first keeps its lock and its file.
    EXPECT_EQ(read_file(lock_file()), std::to_string(first.pid()));
    int probe = ::open(lock_file().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
    EXPECT_EQ(get(web, "/api/status").status, 200);
    EXPECT_EQ(first.interrupt(), 0);
    // The note goes with the lock.
    EXPECT_FALSE(fs::exists(home.path() + "/config/Tarrowvane/tarrowvane.port"));
}

// A lock file that cannot be opened is not another copy: the start fails and says which file
// and why.
TEST_F(ProgramTest, ALockFileThatCannotBeOpenedIsNamedNotTakenForARunningCopy) {
    fs::create_directories(lock_file() + "/inside");
    Program p(home, {}, web, ingest, "lockdir");
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "tarrowvane: cannot open the lock file " + lock_file() + ": Is a directory\n");
    EXPECT_FALSE(wait_for_port(web, 0.2));
}

TEST_F(ProgramTest, CommandLine) {
    {
        Program help(home, {"--help"}, web, ingest, "help");
        EXPECT_EQ(help.wait(), 0);
        EXPECT_EQ(help.out(),
                  "usage: tarrowvane [-h] [--minimized]\n\nTarrowvane Desktop Application\n\noptions:\n"
                  "  -h, --help   show this help message and exit\n"
                  "  --minimized  Start the application minimized to system tray\n");
        EXPECT_FALSE(fs::exists(lock_file()));
    }
    {
        Program bad(home, {"--minimized", "--bogus", "x"}, web, ingest, "bad");
        EXPECT_EQ(bad.wait(), 2);
        EXPECT_EQ(bad.err(), "usage: tarrowvane [-h] [--minimized]\ntarrowvane: error: unrecognized arguments: --bogus x\n");
        EXPECT_FALSE(fs::exists(lock_file()));
    }
    {
        Program min(home, {"--min"}, web, ingest, "min");
        ASSERT_TRUE(wait_for_port(web, 15.0)) << min.err();
        EXPECT_EQ(min.interrupt(), 0);
    }
}

// The ingest port is taken: the pages are served, and the banner says encoders cannot publish and
// why, instead of where they publish.
TEST_F(ProgramTest, ATakenIngestPortIsToldInTheBanner) {
    int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(ingest));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 4), 0);
    Program p(home, {}, web, ingest, "ingest");
    ASSERT_TRUE(wait_for_port(web, 15.0)) << p.err();
    EXPECT_EQ(get(web, "/api/status").status, 200);
    EXPECT_EQ(p.interrupt(), 0);
    ::close(blocker);
    const std::string out = p.out();
    const std::string port = std::to_string(ingest);
    EXPECT_NE(out.find("║  HTTP Server:  http://127.0.0.1:" + std::to_string(web)), std::string::npos) << out;
    EXPECT_NE(out.find("║  RTMP Server:  port " + port + " could not be opened"), std::string::npos) << out;
    EXPECT_NE(out.find("║  Encoders cannot publish until port " + port + " is free"), std::string::npos) << out;
    EXPECT_EQ(out.find("rtmp://"), std::string::npos) << out;
    EXPECT_NE(out.find("\nEncoders cannot publish: cannot open the RTMP port 127.0.0.1:" + port +
                       ": Address already in use\n"),
              std::string::npos)
        << out;
}

TEST_F(ProgramTest, AStaleLockFileDoesNotBlockAndIsRewritten) {
    fs::create_directories(home.path() + "/config/Tarrowvane");
    std::ofstream(lock_file()) << "99999999 left by a killed instance";
    Program p(home, {}, web, ingest, "stale");
    ASSERT_TRUE(wait_for_port(web, 15.0)) << p.err();
    EXPECT_EQ(read_file(lock_file()), std::to_string(p.pid()));
    // Killed without a release: the file stays but holds no lock.
    ::kill(p.pid(), SIGKILL);
    p.wait();
    EXPECT_TRUE(fs::exists(lock_file()));
    Program next(home, {}, web, ingest, "next");
    ASSERT_TRUE(wait_for_port(web, 15.0)) << next.err();
    EXPECT_EQ(read_file(lock_file()), std::to_string(next.pid()));
    EXPECT_EQ(next.interrupt(), 0);
}

TEST_F(ProgramTest, FailuresEndWithStatusOne) {
    {
        // The web port is taken: the run fails, the lock is released.
        int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(web));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(blocker, 4), 0);
        Program p(home, {}, web, ingest, "taken");
        EXPECT_EQ(p.wait(), 1);
        EXPECT_NE(p.err().find("tarrowvane: cannot open the web port 127.0.0.1:" + std::to_string(web) + ": "),
                  std::string::npos)
            << p.err();
        // No banner announces an address that does not answer.
        EXPECT_EQ(p.out(), "Web view component not available; running without a window.\n");
        EXPECT_FALSE(wait_for_port(ingest, 0.2));  // the ingest port was never opened
        EXPECT_FALSE(fs::exists(lock_file()));
        ::close(blocker);
    }
    {
        Program p(home, {}, 0, ingest, "badport");
        EXPECT_EQ(p.wait(), 1);
        EXPECT_NE(p.err().find("TARROWVANE_WEB_PORT must be a port number"), std::string::npos);
    }
    {
        // A file where the folder should be: no lock, no message box, status 1.
        fs::remove_all(home.path() + "/config");
        fs::create_directories(home.path() + "/config");
        std::ofstream(home.path() + "/config/Tarrowvane") << "in the way";
        Program p(home, {}, web, ingest, "nofolder");
        EXPECT_EQ(p.wait(), 1);
        EXPECT_EQ(p.out(), "");
        EXPECT_EQ(p.err().find("already running"), std::string::npos);
    }
}

#ifdef TV_SHIPPED_BINARY
TEST_F(ProgramTest, ShippedBuildServesThePagesBesideItAndLogsNothing) {
    // Installed as the installer lays it out: the program with its pages beside it, run from
    // elsewhere. The copied home page carries a mark, so a page from the source tree shows.
    TempDir install;
    fs::copy_file(TV_SHIPPED_BINARY, install.file("tarrowvane"));
    for (const auto& entry : fs::directory_iterator(TV_SOURCE_WEB_DIR)) {
        if (entry.is_regular_file()) fs::copy_file(entry.path(), install.file(entry.path().filename().string()));
    }
    std::ofstream(install.file("index.html"), std::ios::app) << "<!-- beside the program -->\n";

    Program p(home, {}, web, ingest, "shipped", install.file("tarrowvane"));
    ASSERT_TRUE(wait_for_port(web, 15.0)) << p.err();
    const auto page = get(web, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<!-- beside the program -->"), std::string::npos);
    EXPECT_EQ(get(web, "/app.css").status, 200);
    EXPECT_EQ(get(web, "/api/status").status, 200);
    EXPECT_EQ(p.interrupt(), 0);
    EXPECT_EQ(p.err(), "");
    EXPECT_FALSE(fs::exists(lock_file()));
}
#endif

}  // namespace
}  // namespace tv::test
