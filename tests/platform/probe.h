// System handles for the platform tests: an inheritable one, and whether a number is an open one.
#pragma once

#include <cstdint>
#include <string>

namespace tv::test {

// Opens `path` for writing as a handle a child process could inherit (descriptor or HANDLE).
std::intptr_t open_inheritable(const std::string& path);
void close_handle(std::intptr_t handle);
// Whether `handle` names an open handle in this process on the file at `path`. A bare open number
// proves nothing: the process's own handles take the same small numbers.
bool holds_file(std::intptr_t handle, const std::string& path);

}  // namespace tv::test

namespace tv::test {

// Sets an environment variable of this process (inherited by children started later).
void set_env(const std::string& name, const std::string& value);

}  // namespace tv::test
