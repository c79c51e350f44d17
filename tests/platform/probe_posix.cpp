#include "platform/probe.h"

#include <fcntl.h>
#include <unistd.h>

namespace tv::test {

std::intptr_t open_inheritable(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT, 0600); }
void close_handle(std::intptr_t handle) { ::close(static_cast<int>(handle)); }
bool handle_open(std::intptr_t handle) { return ::fcntl(static_cast<int>(handle), F_GETFD) != -1; }

}  // namespace tv::test

#include <cstdlib>

namespace tv::test {

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

}  // namespace tv::test
