#include "wine.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tv::test::wine {

namespace fs = std::filesystem;

bool configured() { return std::getenv("WINEPREFIX") && std::getenv("TV_WINDOWS_BUILD"); }

std::string built(const std::string& name) { return std::string(std::getenv("TV_WINDOWS_BUILD")) + "/" + name; }

std::string roaming_folder() {
    // The one user profile besides "Public".
    for (const auto& e : fs::directory_iterator(std::string(std::getenv("WINEPREFIX")) + "/drive_c/users")) {
        if (e.path().filename() != "Public") return (e.path() / "AppData" / "Roaming").string();
    }
    throw std::runtime_error("no user profile in the wine prefix");
}

std::string windows_path(const std::string& linux_path) {
    std::string out = "Z:" + fs::absolute(linux_path).string();
    for (auto& c : out)
        if (c == '/') c = '\\';
    return out;
}

Program::Options options(const std::vector<std::string>& argv, const TempDir& dir, const std::string& tag,
                         std::vector<std::string> env) {
    Program::Options o;
    o.argv = {"wine"};
    o.argv.insert(o.argv.end(), argv.begin(), argv.end());
    // The script's virtual display (the tray program's window and boxes live there), and none of
    // the caller's own settings for the program.
    o.drop_env = {"WAYLAND_DISPLAY=", "TARROWVANE_"};
    for (const auto& e : env) o.drop_env.push_back(e.substr(0, e.find('=') + 1));  // ours replace the script's
    o.env = std::move(env);
    // Wine's helper processes keep inherited output open: files, never pipes.
    o.out_path = dir.file(tag + ".out");
    o.err_path = dir.file(tag + ".err");
    return o;
}

}  // namespace tv::test::wine
