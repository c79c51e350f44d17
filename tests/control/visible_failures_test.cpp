// Failures the user must see: a destination no relay can reach, an ingest or web port that is
// taken, a settings folder that cannot be made. Each is answered or reported in the status
// (which the page shows), in plain words, never as success.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "control/http_client.h"
#include "support/running_service.h"
#include "support/nginx.h"
#include "support/support.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using test::get;
using test::post;

// Starts a whole service under a condition that makes something fail, then looks for the failure
// in a reply, in /api/status, in the log or in the run's failure text. status() fetches and parses
// a fresh copy on each call, so tests that wait for a relay poll it until a field appears or goes.
// Several tests then remove the cause and check that the same running service recovers. Each
// service is declared after its folder and any log capture, so it ends before them.
ordered_json status(int port) { return ordered_json::parse(get(port, "/api/status").body); }

// A socket listening on a free loopback port (the port another program holds); closed on drop.
struct TakenPort {
    int fd = -1;
    int port = 0;
    // Port 0 lets the kernel choose, and getsockname tells which port it chose. The socket must
    // listen and not merely be bound: on Linux a listening socket blocks a second bind even when
    // both sides set SO_REUSEADDR.
    TakenPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~TakenPort() { release(); }
    // Can be called twice. Setting fd to -1 keeps the destructor from closing a descriptor number
    // that may by then belong to another open file.
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// No log line carries Boost's diagnostic form of a system error.
void expect_plain_log(const log::Capture& capture) {
    // Boost's what() text can end like "Address already in use [system:98 at
    // /usr/include/boost/...]". Both the bracket and the header path are looked for, so either
    // part alone is caught.
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find("[system:"), std::string::npos) << line;
        EXPECT_EQ(line.find("/usr/include"), std::string::npos) << line;
    }
}

TEST(VisibleFailures, AnRtmpsCustomServerIsRefusedWithAClearText) {
    test::TempDir dir;
    fs::create_directories(dir.path() + "/web");
    test::RunningService svc(dir.path() + "/settings", dir.path() + "/web");
    ASSERT_TRUE(svc.ready());
    const int port = svc.web_port();
    ASSERT_EQ(post(port, "/api/forward_target",
                   R"({"use_custom_rtmp": true, "custom_server": "a.example/live", "custom_stream_key": "k_12345"})")
                  .status,
              200);
    // The whole reply is kept as text, so a change to any field it shows would be noticed after a
    // refusal.
    const std::string before = get(port, "/api/forward_target").body;
    // Lower case, upper case, and blanks around an address with a port: the scheme has to be
    // recognised after trimming and without regard to case.
    for (const char* server : {"rtmps://b.example/live", "RTMPS://b.example/live", "  rtmps://b.example:443/app "}) {
        auto r = post(port, "/api/forward_target",
                      std::string(R"({"use_custom_rtmp": true, "custom_server": ")") + server + R"("})");
        EXPECT_EQ(r.status, 400) << server;
        EXPECT_EQ(r.body, R"({"success": false, "error": "rtmps:// servers are not supported (the relay sends plain RTMP only); use an rtmp:// address"})");
        EXPECT_EQ(get(port, "/api/forward_target").body, before);
    }
}

TEST(VisibleFailures, TheIngestPortTakenFailsTheStartWithThePortAndTheReason) {
    test::TempDir dir;
    fs::create_directories(dir.path() + "/web");
    // Takes the port before the service exists, so the very first attempt to open it fails.
    TakenPort ingest;
    log::Capture capture;
    // The web port is a free one, so the service can still answer and report that the ingest port
    // is taken.
    test::RunningService svc(dir.path() + "/settings", dir.path() + "/web", test::free_port(), ingest.port);
    ASSERT_TRUE(svc.ready());
    const int port = svc.web_port();
    // The same text must appear in the status, in the reply to /api/start and in the log.
    const std::string reason =
        "cannot open the RTMP port 127.0.0.1:" + std::to_string(ingest.port) + ": Address already in use";

    auto s = status(port);
    EXPECT_EQ(s["is_running"], false);
    EXPECT_EQ(s["ingest_error"], reason);
    auto r = post(port, "/api/start", "");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"success": false, "error": ")" + reason + R"("})");
    // Two lines: one from the attempt when the service started, one from the failed /api/start.
    EXPECT_EQ(capture.matching("RTMP server error: " + reason).size(), 2u);
    expect_plain_log(capture);

    // With the port free, the same service can start its ingest without being built again.
    ingest.release();
    EXPECT_EQ(post(port, "/api/start", "").body, R"({"success": true, "message": "Stream processing started"})");
    s = status(port);
    EXPECT_EQ(s["is_running"], true);
    // After success the field is absent, not null or empty.
    EXPECT_FALSE(s.contains("ingest_error"));
}

TEST(VisibleFailures, TheWebPortTakenEndsTheRunWithThePortAndTheReason) {
    test::TempDir dir;
    fs::create_directories(dir.path() + "/web");
    TakenPort web;
    log::Capture capture;
    test::RunningService svc(dir.path() + "/settings", dir.path() + "/web", web.port);
    // No page can be served without the web port, so the reason is read from failure() once the
    // run has ended, and not from a status request.
    svc.shutdown();
    EXPECT_EQ(svc.failure(), "cannot open the web port 127.0.0.1:" + std::to_string(web.port) + ": Address already in use");
    expect_plain_log(capture);
}

TEST(VisibleFailures, ASettingsFolderThatCannotBeMadeLeavesTheServiceUpAndSaysSo) {
    test::TempDir dir;
    fs::create_directories(dir.path() + "/web");
    const std::string settings = dir.path() + "/settings";
    // A plain file at this path makes creating the folder fail. The temporary stream closes at the
    // end of the statement, so the file is in place before the service starts.
    std::ofstream(settings) << "a file where the folder should be";
    log::Capture capture;
    auto svc = std::make_unique<test::RunningService>(settings, dir.path() + "/web");
    // The failure must not stop the service: it runs with defaults and can still be asked what
    // went wrong.
    ASSERT_TRUE(svc->ready()) << svc->failure();
    const int port = svc->web_port();
    EXPECT_EQ(capture.matching("Settings cannot be saved, running with defaults: ").size(), 1u);

    auto s = status(port);
    ASSERT_TRUE(s.contains("settings_error")) << s.dump();
    EXPECT_NE(s["settings_error"].get<std::string>().find("cannot create folder"), std::string::npos);
    EXPECT_EQ(s["use_custom_rtmp"], false);
    auto r = post(port, "/api/onboarding", "{}");
    EXPECT_EQ(r.status, 500);
    // A save that fails must leave the warning standing.
    EXPECT_TRUE(status(port).contains("settings_error"));

    // Once the folder can be made, a save succeeds and the status no longer warns.
    fs::remove(settings);
    EXPECT_EQ(post(port, "/api/onboarding", "{}").status, 200);
    EXPECT_FALSE(status(port).contains("settings_error"));
}

// A settings file the service cannot use is reported, not rewritten: an unreadable one is named in
// the status (and where the first save keeps it aside), a wrong-typed value is a warning. Reading
// the file at start leaves it as it is.
TEST(VisibleFailures, ASettingsFileThatCannotBeUsedIsReportedAndLeftAsItIs) {
    // log_line is a text that must be logged exactly once. unreadable picks the checks: true for a
    // file that does not parse, false for one that parses but holds values of the wrong type.
    struct Case {
        const char* what;
        const char* content;
        const char* log_line;
        bool unreadable;
    } cases[] = {
        {"cut off", R"({"twitch_server": "kept.example", "overlay": )", "Failed to load server config: ", true},
        {"null values", R"({"twitch_server": null, "custom_stream_key": null, "overlay": null, "custom_stream_keys": null})",
         "Stored setting 'twitch_server' is not text; using the default", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        fs::create_directories(dir.path() + "/web");
        fs::create_directories(dir.path() + "/settings");
        const std::string file = dir.path() + "/settings/tarrowvane_config.json";
        std::ofstream(file) << c.content;
        // Dated a day back, so that even a rewrite with identical bytes would show as a newer
        // time. It must be set after the content is written, because writing sets the time again.
        const auto written_at = fs::file_time_type::clock::now() - std::chrono::hours(24);
        fs::last_write_time(file, written_at);

        log::Capture capture;
        test::RunningService svc(dir.path() + "/settings", dir.path() + "/web");
        ASSERT_TRUE(svc.ready()) << svc.failure();
        const int port = svc.web_port();
        EXPECT_EQ(capture.matching(c.log_line).size(), 1u);
        // The cut-off file does hold kept.example before the break, yet the reply does not give
        // it: nothing is salvaged from a file that fails to parse.
        EXPECT_EQ(get(port, "/api/twitch_server").body, R"({"server": ""})");
        auto s = status(port);
        // Compared after two requests as well as the start, so answering them must not rewrite the
        // file either.
        EXPECT_EQ(test::read_file(file), c.content);
        EXPECT_EQ(fs::last_write_time(file), written_at);
        // Each wrong-typed key gets its own warning. The one for twitch_server was already counted
        // through log_line, so the other three follow here.
        if (!c.unreadable) {
            EXPECT_FALSE(s.contains("settings_unreadable")) << s.dump();
            EXPECT_EQ(capture.matching("Stored setting 'custom_stream_key' is not text; using the default").size(), 1u);
            EXPECT_EQ(capture.matching("Stored setting 'overlay' is not an object; using the default").size(), 1u);
            EXPECT_EQ(capture.matching("Stored setting 'custom_stream_keys' is not an object; using the default").size(), 1u);
            // The backup checks below apply only to a file that could not be parsed.
            continue;
        }
        ASSERT_TRUE(s.contains("settings_unreadable")) << s.dump();
        const ordered_json& told = s["settings_unreadable"];
        // The text is 45 characters long, counting the blank after the last colon, so column 46 is
        // the place just past its end.
        EXPECT_EQ(told["reason"], "invalid JSON at line 1, column 46: the text ends before the value is complete");
        EXPECT_EQ(told["file"], file);
        // told is a const reference, so reading a key does not add it: the service has to send
        // kept_as itself, as null until a save has moved the file.
        EXPECT_TRUE(told["kept_as"].is_null());
        EXPECT_FALSE(fs::exists(file + ".bad"));

        // The first save keeps it aside, and the status says where.
        EXPECT_EQ(post(port, "/api/onboarding", "{}").status, 200);
        EXPECT_EQ(test::read_file(file + ".bad"), c.content);
        // The report outlasts the successful save, so the user can still learn where the old file
        // went.
        EXPECT_EQ(status(port)["settings_unreadable"]["kept_as"], file + ".bad");
    }
}

// Plays the encoder: ffmpeg sends a generated picture to the ingest port. -re paces it in real
// time, so it publishes for about the given number of seconds instead of as fast as it can encode.
// 30 frames a second with -g 30 gives a key frame each second. The stream key contains "secret",
// which a test below searches for.
std::unique_ptr<test::Child> publish(int ingest_port, int seconds, const std::string& log) {
    return std::make_unique<test::Child>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
                                 "testsrc2=size=320x180:rate=30", "-t", std::to_string(seconds), "-c:v", "libx264",
                                 "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "30", "-f", "flv",
                                 "rtmp://127.0.0.1:" + std::to_string(ingest_port) + "/live/obs_key_secret"},
        log);
}

// The destination cannot be reached: the status carries why although no relay is connected.
TEST(VisibleFailures, TheLastRelayErrorIsReportedWhileNoSessionIsOpen) {
    if (!test::have_program("ffmpeg")) TV_SKIP_WITHOUT_PEER("ffmpeg missing");
    // Only a port number: nothing listens on it, so a connection to it is refused at once.
    const int closed = test::free_port();
    struct Case {
        const char* what;
        // A std::string because the port number is spliced in at run time; the other members are
        // plain literals.
        std::string settings;  // a settings file written before the route refused rtmps
        const char* expected;
    } cases[] = {
        {"nothing listens",
         R"({"use_custom_rtmp": true, "custom_rtmp_server": "rtmp://127.0.0.1:)" + std::to_string(closed) +
             R"(/live", "custom_stream_key": "dest_secret_key"})",
         "Connection refused"},
        {"an rtmps server kept from an older version",
         R"({"use_custom_rtmp": true, "custom_rtmp_server": "rtmps://127.0.0.1:)" + std::to_string(closed) +
             R"(/live", "custom_stream_key": "dest_secret_key"})",
         "rtmps:// destinations are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        fs::create_directories(dir.path() + "/web");
        fs::create_directories(dir.path() + "/settings");
        std::ofstream(dir.path() + "/settings/tarrowvane_config.json") << c.settings;
        test::RunningService svc(dir.path() + "/settings", dir.path() + "/web");
        ASSERT_TRUE(svc.ready());
        const int port = svc.web_port();
        // No encoder is publishing yet, so there is no relay error to report.
        EXPECT_FALSE(status(port).contains("last_connection_error"));

        // Declared after svc, so the encoder object is destroyed first in each round.
        auto encoder = publish(svc.ingest_port(), 20, dir.file("ffmpeg.log"));
        ordered_json s = status(port);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Stops as soon as the field appears; the deadline only bounds a failing run, and the
        // assertion after the loop decides.
        while (!s.contains("last_connection_error") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            s = status(port);
        }
        ASSERT_TRUE(s.contains("last_connection_error")) << s.dump() << test::read_file(dir.file("ffmpeg.log"));
        const std::string error = s["last_connection_error"].get<std::string>();
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        // Both the encoder's key and the destination's key contain "secret", so this one search
        // covers a leak of either.
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
        EXPECT_EQ(s["is_forwarding"], false);
        EXPECT_FALSE(s.contains("forward_packets_sent"));
        // ffmpeg takes SIGINT as a request to finish the stream and exit in order.
        encoder->stop(SIGINT);
    }
}

// The error stands while no session is open and goes when one opens.
TEST(VisibleFailures, TheRelayErrorGoesWhenASessionOpens) {
    if (!test::have_program("ffmpeg") || !test::NginxRtmp::available()) TV_SKIP_WITHOUT_PEER("ffmpeg or nginx-rtmp missing");
    test::NginxRtmp::Options options;
    // The port is fixed up front because the destination is stored in the service well before
    // nginx starts on it.
    options.port = test::free_port();
    test::NginxRtmp nginx(options);  // not started yet: its port refuses connections
    test::TempDir dir;
    fs::create_directories(dir.path() + "/web");
    test::RunningService svc(dir.path() + "/settings", dir.path() + "/web");
    ASSERT_TRUE(svc.ready());
    const int port = svc.web_port();
    ASSERT_EQ(post(port, "/api/forward_target",
                   R"({"use_custom_rtmp": true, "custom_server": "rtmp://127.0.0.1:)" + std::to_string(options.port) +
                       R"(/live", "custom_stream_key": "dest_key"})")
                  .status,
              200);
    // Polls every 100 ms for up to 20 s and returns the last status whether or not the condition
    // was met. Callers must therefore check the result themselves, and can print it on failure.
    auto wait_for = [&](auto pred) {
        ordered_json s = status(port);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pred(s) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            s = status(port);
        }
        return s;
    };

    auto first = publish(svc.ingest_port(), 20, dir.file("ffmpeg1.log"));
    auto s = wait_for([](const ordered_json& s) { return s.contains("last_connection_error"); });
    ASSERT_TRUE(s.contains("last_connection_error")) << s.dump();
    first->stop(SIGINT);
    // Waits until the service has noticed that the encoder left, so the next check sees the state
    // between two streams.
    s = wait_for([](const ordered_json& s) { return s["is_connected"] == false; });
    EXPECT_TRUE(s["last_connection_error"].is_string()) << "the error stays until a session opens";

    ASSERT_TRUE(nginx.start());
    auto second = publish(svc.ingest_port(), 20, dir.file("ffmpeg2.log"));
    // The packet counter serves as the sign of an open relay session: it is absent without one.
    s = wait_for([](const ordered_json& s) { return s.contains("forward_packets_sent"); });
    ASSERT_TRUE(s.contains("forward_packets_sent")) << s.dump() << test::read_file(dir.file("ffmpeg2.log"));
    // s is not const, so operator[] gives null for a missing key too: this passes whether the
    // field is null or absent, and fails if the old text is still there.
    EXPECT_TRUE(s["last_connection_error"].is_null());
    second->stop(SIGINT);
    s = wait_for([](const ordered_json& s) { return !s.contains("forward_packets_sent"); });
    // Once the session has closed, the old error must not come back: contains() demands that the
    // field be gone altogether.
    EXPECT_FALSE(s.contains("last_connection_error")) << s.dump();
}

}  // namespace
}  // namespace tv
