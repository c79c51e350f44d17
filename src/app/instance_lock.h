// One running instance per user: an exclusive lock on "tarrowvane.lock" in the configuration
// folder, held for the life of the process. Beside it the holder notes its web port, so that a
// refused start can name the running instance's page.
#pragma once

#include <optional>
#include <string>

#include "platform/instance_lock.h"

namespace tv::app {

// The lock file's path; creates the folder first (throws when it cannot).
std::string get_lock_file_path();

// Takes the lock: acquired, held_elsewhere (another instance holds it) or failed (the file cannot
// be opened, locked or written; the reason names the file). Folder creation failures are thrown.
platform::LockAttempt acquire_single_instance_lock();

// Holder only: notes the web port the instance serves its pages on. Never fails (a refused start
// then names no address).
void publish_web_port(int port) noexcept;

// The web port the lock's holder noted; none when it noted none (yet, or an older version) or
// the note is not a port number. Waits a moment for a holder that has just started.
std::optional<int> running_web_port();

// Deletes the port note and the lock file while still holding the lock, then closes it. Never
// fails.
void release_single_instance_lock();

}  // namespace tv::app
