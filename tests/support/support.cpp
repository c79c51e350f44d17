#include "support/support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tv::test {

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
