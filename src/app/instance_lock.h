// One running instance per user: an exclusive lock on "tarrowvane.lock" in the configuration
// folder, held for the life of the process.
#pragma once

#include <string>

namespace tv::app {

// The lock file's path; creates the folder first (throws when it cannot).
std::string get_lock_file_path();

// True when this process now holds the lock; false when another instance holds it or the file
// cannot be opened, locked or written. Folder creation failures are thrown.
bool acquire_single_instance_lock();

// Deletes the lock file while still holding it, then closes it. Never fails.
void release_single_instance_lock();

}  // namespace tv::app
