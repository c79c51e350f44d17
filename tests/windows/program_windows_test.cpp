// The Windows program (tarrowvane.exe) under wine, driven from the Linux side: its API, the one
// instance lock, Ctrl+C, protected keys at rest, and media from ffmpeg on Linux through the .exe
// to nginx-rtmp on Linux with the delay applied. Run by scripts/test-windows.sh, which sets
// TV_WINDOWS_EXE and a private WINEPREFIX.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/http_client.h"
#include "support/ffmpeg.h"
#include "support/nginx.h"
#include "support/support.h"

extern char** environ;

namespace tv::test {
namespace {

namespace fs = std::filesystem;

// One run of the .exe through wine; its output goes to files (wine's helpers keep them open).
class WineProgram {
public:
    WineProgram(const TempDir& dir, int web_port, int ingest_port, const std::string& tag)
        : out_(dir.file(tag + ".out")), err_(dir.file(tag + ".err")) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v(*e);
            if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("TARROWVANE_", 0) == 0) continue;
            env.push_back(v);
        }
        env.push_back("TARROWVANE_WEB_PORT=" + std::to_string(web_port));
        env.push_back("TARROWVANE_INGEST_PORT=" + std::to_string(ingest_port));
        std::vector<std::string> argv{"wine", std::getenv("TV_WINDOWS_EXE")};
        std::vector<char*> cargv, cenv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&pid_, "wine", &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~WineProgram() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int wait(double timeout_s = 30.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (status_ < 0 && std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }
    // Ctrl+C: wine turns the signal into the console's Ctrl+C event.
    int interrupt() {
        ::kill(pid_, SIGINT);
        return wait();
    }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// The program's folder in the prefix: %APPDATA%\Tarrowvane of wine's user.
std::string settings_folder() {
    const char* prefix = std::getenv("WINEPREFIX");
    const char* user = std::getenv("USER");
    std::string name = user && *user ? user : "root";
    return std::string(prefix ? prefix : "") + "/drive_c/users/" + name + "/AppData/Roaming/Tarrowvane";
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(WindowsProgram, ServesLocksStopsProtectsKeysAndRelaysWithTheDelay) {
    if (!std::getenv("TV_WINDOWS_EXE") || !std::getenv("WINEPREFIX")) GTEST_SKIP() << "run by scripts/test-windows.sh";
    if (!ffmpeg::available() || !NginxRtmp::available()) TV_SKIP_WITHOUT_PEER("ffmpeg or nginx with the RTMP module missing");
    TempDir dir;
    const std::string folder = settings_folder();
    std::error_code ec;
    fs::remove_all(folder, ec);
    const int web = free_port(), ingest = free_port();
    NginxRtmp nginx;
    ASSERT_TRUE(nginx.start());
    const std::string key = "smoke-secret-5678";
    {
        WineProgram first(dir, web, ingest, "first");
        ASSERT_TRUE(wait_for_port(web, 60.0)) << first.err();
        auto status = get(web, "/api/status");
        EXPECT_EQ(status.status, 200);
        EXPECT_NE(status.body.find("\"is_running\": true"), std::string::npos) << status.body;
        EXPECT_TRUE(fs::exists(folder + "/tarrowvane.lock"));

        {
            WineProgram second(dir, free_port(), free_port(), "second");
            EXPECT_EQ(second.wait(60.0), 0);
            EXPECT_EQ(second.out().find("Tarrowvane is already running. Only one instance is allowed."), 0u)
                << second.out();
        }
        EXPECT_EQ(get(web, "/api/status").status, 200);

        const std::string server = "127.0.0.1:" + std::to_string(nginx.port()) + "/live";
        auto target = post(web, "/api/forward_target",
                           R"({"use_custom_rtmp": true, "custom_server": ")" + server + R"(", "custom_stream_key": ")" +
                               key + R"("})");
        EXPECT_EQ(target.status, 200) << target.body;
        EXPECT_EQ(post(web, "/api/set_delay", R"({"delay_ms": 4000})").status, 200);
        const std::string stored = read_file(folder + "/tarrowvane_config.json");
        EXPECT_NE(stored.find("\"custom_stream_key\": \"enc:v1:"), std::string::npos) << stored;
        EXPECT_EQ(stored.find(key), std::string::npos);

        // Media: ffmpeg on Linux -> the .exe -> nginx on Linux, read back by a recorder.
        const std::string flv = dir.file("out.flv");
        Child recorder(ffmpeg::record_argv(nginx.url("live") + "/" + key, flv, 30), dir.file("recorder.log"));
        ffmpeg::PublishOptions publish;
        publish.url = "rtmp://127.0.0.1:" + std::to_string(ingest) + "/live/encoder-key";
        publish.seconds = 10;
        publish.realtime = true;
        const auto started = std::chrono::steady_clock::now();
        Child encoder(ffmpeg::publish_argv(publish), dir.file("encoder.log"));
        double first_arrival = -1;
        while (seconds_since(started) < 30 && first_arrival < 0) {
            if (fs::exists(flv) && fs::file_size(flv, ec) > 13) first_arrival = seconds_since(started);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(encoder.wait(40), 0) << read_file(dir.file("encoder.log"));
        std::this_thread::sleep_for(std::chrono::seconds(5));  // the delayed tail
        recorder.stop(SIGINT, 5);
        // Nothing reaches the destination before the delay has passed.
        EXPECT_GE(first_arrival, 3.5) << read_file(dir.file("recorder.log"));
        int64_t last_video = -1;
        size_t video = 0;
        for (const auto& tag : ffmpeg::read_flv(flv)) {
            if (tag.type != 9) continue;
            ++video;
            last_video = tag.timestamp;
        }
        EXPECT_GT(video, 150u);
        EXPECT_GT(last_video, 6000);

        EXPECT_EQ(first.interrupt(), 0) << first.err();
        EXPECT_NE(first.out().find("Shutting down..."), std::string::npos) << first.out();
        EXPECT_FALSE(fs::exists(folder + "/tarrowvane.lock"));
        EXPECT_EQ(first.err().find(key), std::string::npos);
    }
    {
        // The key reads back after a restart (shown masked, as the API always does).
        WineProgram again(dir, web, ingest, "again");
        ASSERT_TRUE(wait_for_port(web, 60.0)) << again.err();
        auto target = get(web, "/api/forward_target");
        EXPECT_NE(target.body.find("\"custom_stream_key_masked\": \"***5678\""), std::string::npos) << target.body;
        EXPECT_NE(target.body.find("\"has_custom_stream_key\": true"), std::string::npos);
        EXPECT_EQ(again.interrupt(), 0);
        EXPECT_FALSE(fs::exists(folder + "/tarrowvane.lock"));
    }
}

}  // namespace
}  // namespace tv::test
