#include "desktop/own_listener.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace tv::desktop {
namespace {

// Inodes of the sockets this process holds open.
std::set<unsigned long> own_socket_inodes() {
    std::set<unsigned long> inodes;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return inodes;
    while (dirent* e = ::readdir(dir)) {
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char buf[64];
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        if (n <= 0) continue;
        std::string target(buf, static_cast<size_t>(n));
        if (target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
        try {
            inodes.insert(std::stoul(target.substr(8, target.size() - 9)));
        } catch (...) {
        }
    }
    ::closedir(dir);
    return inodes;
}

// Listening entries of a /proc/net/tcp table on `port`: their inodes.
bool table_has(const char* table, int port, const std::set<unsigned long>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        if (state != "0A") continue;  // LISTEN
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        int local_port = 0;
        try {
            local_port = std::stoi(local.substr(colon + 1), nullptr, 16);
        } catch (...) {
            continue;
        }
        if (local_port == port && inodes.count(inode)) return true;
    }
    return false;
}

}  // namespace

bool process_listens_on(int port) {
    auto inodes = own_socket_inodes();
    if (inodes.empty()) return false;
    return table_has("/proc/net/tcp", port, inodes) || table_has("/proc/net/tcp6", port, inodes);
}

}  // namespace tv::desktop
