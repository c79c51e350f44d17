// What the system shows of this test process: its threads and their names, its resident memory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tv::test {

// One entry per thread of this process, its name as the system keeps it ("" when unnamed).
std::vector<std::string> thread_names();

// The calling thread's name as the system keeps it.
std::string current_thread_name();

// How the system keeps a thread name given as `name` (Linux cuts it to 15 bytes).
std::string kept_thread_name(const std::string& name);

// Resident memory of this process in bytes (the working set on Windows).
size_t resident_bytes();

}  // namespace tv::test
