// The shipped Windows program (the tray program: no console, nothing logged, its pages beside it)
// under wine with a display, driven from the Linux side and judged by what users and peers see:
// its API and pages, the one instance lock, the tray's "Quit", keys at rest in the settings file,
// and media from ffmpeg on Linux through the program to nginx-rtmp on Linux with the delay applied.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/http_client.h"
#include "support/ffmpeg.h"
#include "support/nginx.h"
#include "support/support.h"
#include "wine.h"

namespace tv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Windows line ends as the Linux side reads them.
std::string lf(std::string text) {
    std::erase(text, '\r');
    return text;
}

template <class P>
bool wait_until(P pred, double timeout_s) {
    const auto start = std::chrono::steady_clock::now();
    while (seconds_since(start) < timeout_s) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// The subsystem an executable asks for (its PE optional header): 2 is a windowed program, which
// opens no console window, 3 a console program. 0 when the file is no PE image.
int pe_subsystem(const std::string& path) {
    const std::string image = read_file(path);
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4 && at + i < image.size(); ++i) v |= uint32_t(uint8_t(image[at + i])) << (8 * i);
        return v;
    };
    if (image.size() < 0x40 || image.compare(0, 2, "MZ") != 0) return 0;
    const size_t pe = u32(0x3C);
    // "PE\0\0", the 20-byte file header, then the subsystem at byte 68 of the optional header.
    if (pe + 24 + 70 > image.size() || image.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return 0;
    return static_cast<int>(u32(pe + 24 + 68) & 0xFFFF);
}

// Settings of the prefix, made once: wine traces the message box call (text, caption, style)
// when asked for that call only, and its browser is a recorder, so that no Linux browser starts.
class Prefix {
public:
    Prefix() {
        browser_log_ = dir_.file("browser.log");
        const std::string browser = dir_.file("browser.sh");
        std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" << browser_log_ << "'\n";
        fs::permissions(browser, fs::perms::owner_all);
        set("HKCU\\Software\\Wine\\Debug", "RelayInclude", "user32.MessageBoxW");
        set("HKCU\\Software\\Wine\\WineBrowser", "Browsers", browser);
    }
    // Every address the prefix's browser was asked to open, one a line.
    std::string opened() const { return read_file(browser_log_); }

private:
    void set(const std::string& key, const std::string& name, const std::string& value) {
        Program reg(wine::options({"reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", value, "/f"}, dir_, "reg"));
        if (reg.wait(60.0) != 0) throw std::runtime_error("wine reg add failed: " + reg.err());
    }
    TempDir dir_;
    std::string browser_log_;
};

Prefix& prefix() {
    static Prefix settings;
    return settings;
}

// The tray window's "Quit" command (desktop/tray_windows.h).
constexpr const char* kTrayWindow = "TarrowvaneTrayWindow";
constexpr int kQuit = 4;

class WindowsProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!wine::configured()) GTEST_SKIP() << "run by scripts/test-windows.sh";
        prefix();
        folder = wine::roaming_folder() + "/Tarrowvane";
        std::error_code ec;
        fs::remove_all(folder, ec);
        // As the installer lays it out, in a folder whose name is not plain ASCII: the program
        // with its pages beside it.
        fs::create_directories(installed);
        fs::copy_file(wine::built("shipped/tarrowvane.exe"), installed + "/tarrowvane.exe");
        for (const auto& page : fs::directory_iterator(source_dir() + "/web")) {
            if (page.is_regular_file()) fs::copy_file(page.path(), installed + "/" + page.path().filename().string());
        }
        // Told apart from the source tree's copy, so a page served from elsewhere shows.
        std::ofstream(installed + "/index.html", std::ios::app) << "<!-- installed copy -->\n";
    }
    void TearDown() override {
        std::error_code ec;
        if (!folder.empty()) fs::remove_all(folder, ec);
    }

    // One run of the program on the test's ports, once it serves.
    std::unique_ptr<Program> start_serving(const std::string& tag) {
        auto p = std::make_unique<Program>(wine::options(
            {installed + "/tarrowvane.exe"}, dir, tag,
            {"TARROWVANE_WEB_PORT=" + std::to_string(web), "TARROWVANE_INGEST_PORT=" + std::to_string(ingest)}));
        // Wine's start-up is slow on a loaded machine.
        EXPECT_TRUE(wait_for_port(web, 60.0)) << p->err();
        return p;
    }
    // The user's "Quit" in the tray menu: the program stops in order and ends with status 0,
    // having written nothing on its output (the shipped program logs nothing).
    void quit(Program& p, const std::string& tag) {
        EXPECT_EQ(window_tool({"command", kTrayWindow, std::to_string(kQuit), "30"}, tag + "-quit"), 0)
            << "no tray window";
        EXPECT_EQ(p.wait(30.0), 0);
        EXPECT_EQ(p.out(), "");
        EXPECT_EQ(p.err(), "");
        EXPECT_FALSE(fs::exists(lock_file()));
        EXPECT_FALSE(wait_for_port(web, 0.2));
        EXPECT_FALSE(wait_for_port(ingest, 0.2));
    }
    // The shell tests' window helper (it finds, closes or commands a window), run to its end.
    int window_tool(const std::vector<std::string>& args, const std::string& tag) {
        std::vector<std::string> argv{wine::built("desktop-tests/window_tool.exe")};
        argv.insert(argv.end(), args.begin(), args.end());
        Program tool(wine::options(argv, dir, tag));
        return tool.wait(60.0);
    }
    json status() {
        auto reply = get(web, "/api/status");
        EXPECT_EQ(reply.status, 200);
        return json::parse(reply.body, nullptr, false);
    }
    std::string lock_file() const { return folder + "/tarrowvane.lock"; }

    TempDir dir;
    const std::string installed = dir.path() + "/Prögram Ÿ/Tarrow vane";
    std::string folder;
    int web = free_port();
    int ingest = free_port();
};

TEST_F(WindowsProgram, ServesItsPagesRefusesASecondStartAndQuitsFromTheTray) {
    // What users run: a windowed program (no console window opens with it).
    EXPECT_EQ(pe_subsystem(installed + "/tarrowvane.exe"), 2);
    auto first = start_serving("first");
    ASSERT_TRUE(wait_for_port(ingest, 10.0));
    // The control page opens in the browser.
    const std::string page = "http://127.0.0.1:" + std::to_string(web) + "/";
    EXPECT_TRUE(wait_until([&] { return prefix().opened().find(page) != std::string::npos; }, 20.0))
        << prefix().opened();
    const json s = status();
    EXPECT_EQ(s["is_running"], true) << s.dump();
    EXPECT_EQ(s["mode"], "disconnected");
    // The pages come from the folder beside the program.
    const auto index = get(web, "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, read_file(installed + "/index.html"));
    EXPECT_NE(index.body.find("<!-- installed copy -->"), std::string::npos);
    const std::string pid = read_file(lock_file());
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;

    // A second start, for other ports: refused with the box, which waits for the user; then
    // status 0 with nothing written, and the running instance's page comes forward.
    {
        Program second(wine::options({installed + "/tarrowvane.exe"}, dir, "second",
                                     {"WINEDEBUG=-all,+relay", "TARROWVANE_WEB_PORT=" + std::to_string(free_port()),
                                      "TARROWVANE_INGEST_PORT=" + std::to_string(free_port())}));
        EXPECT_EQ(window_tool({"close", "#32770", "Tarrowvane", "30"}, "close"), 0) << "no message box";
        EXPECT_EQ(second.wait(30.0), 0);
        EXPECT_EQ(second.out(), "");
        EXPECT_NE(second.err().find("Call user32.MessageBoxW("), std::string::npos) << second.err();
        EXPECT_NE(second.err().find("L\"Tarrowvane is already running.\\n\\nCheck your system tray.\","),
                  std::string::npos);
        EXPECT_NE(second.err().find("L\"Tarrowvane\",00000040)"), std::string::npos);
        EXPECT_TRUE(wait_until(
            [&] {
                const std::string opened = prefix().opened();
                return opened.find(page) != opened.rfind(page);
            },
            20.0))
            << prefix().opened();
    }
    // "--help" is answered while a copy runs.
    {
        Program help(wine::options({installed + "/tarrowvane.exe", "--help"}, dir, "help",
                                   {"TARROWVANE_WEB_PORT=" + std::to_string(free_port())}));
        EXPECT_EQ(help.wait(60.0), 0);
        EXPECT_EQ(lf(help.out()).rfind("usage: tarrowvane [-h] [--minimized]\n", 0), 0u) << help.out();
    }
    // The first keeps its lock, its file and its service.
    EXPECT_EQ(read_file(lock_file()), pid);
    EXPECT_EQ(get(web, "/api/status").status, 200);

    quit(*first, "first");
    // Stopped in order, the next start finds nothing in its way.
    auto next = start_serving("next");
    quit(*next, "next");
}

// The development build (a console program that logs), as developers run it: Ctrl+C in its
// console (wine turns SIGINT into the console's Ctrl+C event) quits as the tray's "Quit" does.
TEST_F(WindowsProgram, TheDevelopmentBuildStopsInOrderOnCtrlC) {
    Program p(wine::options(
        {wine::built("tarrowvane.exe"), "--minimized"}, dir, "development",
        {"TARROWVANE_WEB_PORT=" + std::to_string(web), "TARROWVANE_INGEST_PORT=" + std::to_string(ingest)}));
    ASSERT_TRUE(wait_for_port(web, 60.0)) << p.err();
    EXPECT_TRUE(fs::exists(lock_file()));
    EXPECT_EQ(p.interrupt(SIGINT, 30.0), 0) << p.err();
    EXPECT_NE(p.err().find(" - server - INFO - Tarrowvane server stopped"), std::string::npos) << p.err();
    EXPECT_FALSE(fs::exists(lock_file()));
    EXPECT_FALSE(wait_for_port(web, 0.2));
}

TEST_F(WindowsProgram, AKeyWrittenThroughTheApiIsProtectedAtRestAndReadsBackAfterARestart) {
    const std::string key = "smoke-secret-5678";
    {
        auto p = start_serving("write");
        auto reply = post(web, "/api/forward_target",
                          json{{"use_custom_rtmp", true}, {"custom_server", "rtmp://127.0.0.1:1935/live"},
                               {"custom_stream_key", key}}
                              .dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        const std::string stored = read_file(folder + "/tarrowvane_config.json");
        EXPECT_NE(stored.find("\"custom_stream_key\": \"enc:v1:"), std::string::npos) << stored;
        EXPECT_EQ(stored.find(key), std::string::npos) << stored;
        quit(*p, "write");
        // No file the program keeps holds the key in clear.
        for (const auto& f : fs::recursive_directory_iterator(folder)) {
            if (!f.is_regular_file()) continue;
            EXPECT_EQ(read_file(f.path().string()).find(key), std::string::npos) << f.path();
        }
    }
    {
        auto p = start_serving("read");
        const json target = json::parse(get(web, "/api/forward_target").body, nullptr, false);
        EXPECT_EQ(target["has_custom_stream_key"], true) << target.dump();
        EXPECT_EQ(target["custom_stream_key_masked"], "***5678");
        EXPECT_EQ(status()["has_stream_key"], true);
        quit(*p, "read");
    }
}

TEST_F(WindowsProgram, RelaysFfmpegToNginxWithTheDelay) {
    if (!ffmpeg::available() || !NginxRtmp::available())
        TV_SKIP_WITHOUT_PEER("ffmpeg or nginx with the RTMP module missing");
    NginxRtmp::Options recording;
    recording.app_directives = "record all; record_path " + dir.path() + "; record_unique off;";
    NginxRtmp nginx(recording);
    ASSERT_TRUE(nginx.start());
    const std::string key = "relay-key";
    const std::string recorded = dir.file(key + ".flv");
    const int64_t delay_ms = 3000;

    auto p = start_serving("relay");
    ASSERT_EQ(post(web, "/api/forward_target",
                   json{{"use_custom_rtmp", true}, {"custom_server", nginx.url("live")}, {"custom_stream_key", key}}
                       .dump())
                  .status,
              200);
    ASSERT_EQ(post(web, "/api/set_delay", json{{"delay_ms", delay_ms}}.dump()).status, 200);

    // The encoder keeps a copy of every packet it sends.
    ffmpeg::PublishOptions publish;
    publish.url = "rtmp://127.0.0.1:" + std::to_string(ingest) + "/live/encoder-key";
    publish.record_path = dir.file("sent.flv");
    publish.seconds = 8;
    publish.width = 320;
    publish.height = 180;
    publish.realtime = true;
    Child encoder(ffmpeg::publish_argv(publish), dir.file("encoder.log"));

    // First frame at the ingest (the program's own count) and at the destination (nginx's file),
    // each known to lie between two looks: the lag lies between the bounds below, however slowly
    // a loaded machine answers a look.
    const auto t0 = std::chrono::steady_clock::now();
    double ingest_after = -1, ingest_by = -1, destination_after = -1, destination_by = -1;
    while (seconds_since(t0) < 40 && destination_by < 0) {
        if (ingest_by < 0) {
            const double asked = seconds_since(t0);
            if (status().value("video_frames", 0) > 0) ingest_by = seconds_since(t0);
            else ingest_after = asked;
        } else {
            const double looked = seconds_since(t0);
            if (ffmpeg::holds_coded_frame(recorded)) destination_by = seconds_since(t0);
            else destination_after = looked;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(ingest_by, 0) << read_file(dir.file("encoder.log"));
    ASSERT_GE(destination_by, 0) << status().dump();
    const double delay = static_cast<double>(delay_ms) / 1000;
    const double lag_at_least = destination_after - ingest_by, lag_at_most = destination_by - ingest_after;
    std::printf("first frame: lag between %.3f s and %.3f s (delay %.3f s)\n", lag_at_least, lag_at_most, delay);
    // Never before the delay; late only by wine's and a loaded machine's scheduling.
    EXPECT_GE(lag_at_most, delay - 0.02);  // a timer's grain
    EXPECT_LE(lag_at_least, delay + 1.5);

    EXPECT_EQ(encoder.wait(60), 0) << read_file(dir.file("encoder.log"));
    // The delayed tail goes out, then the session closes and nginx closes its recording.
    EXPECT_TRUE(wait_until([&] { return status()["is_forwarding"] == false; },
                           static_cast<double>(delay_ms) / 1000 + 20))
        << status().dump();
    nginx.stop();
    const ffmpeg::Tally sent = ffmpeg::tally(dir.file("sent.flv"));
    const ffmpeg::Tally got = ffmpeg::tally(recorded);
    EXPECT_GE(sent.video, 230u);
    EXPECT_EQ(got.video, sent.video);
    EXPECT_EQ(got.audio, sent.audio);
    EXPECT_EQ(got.backwards, 0u);
    quit(*p, "relay");
}

}  // namespace
}  // namespace tv::test
