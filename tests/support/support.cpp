#include "support/support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace tv::test {

int free_port() {
    // The system picks at random: a test that picks many ports before its services bind them
    // (services started side by side) would now and then be given one twice.
    static std::mutex mutex;
    static std::unordered_set<int> given;
    std::lock_guard lock(mutex);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = detail::system_free_port();
        if (given.insert(port).second) return port;
    }
    throw std::runtime_error("no loopback port left that this test program has not used");
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string source_dir() {
    const char* s = std::getenv("TV_SOURCE_DIR");
    return s && *s ? s : std::filesystem::current_path().string();
}

bool peers_required() {
    const char* value = std::getenv("TV_REQUIRE_PEERS");
    return value && std::string(value) == "1";
}

}  // namespace tv::test
