#include "app/instance_lock.h"

#include <string>

#include "platform/app_paths.h"
#include "platform/instance_lock.h"

namespace tv::app {

namespace {

// The process's one lock, held from start to exit.
platform::InstanceLock& process_lock() {
    static platform::InstanceLock lock;
    return lock;
}

}  // namespace

std::string get_lock_file_path() {
    const std::string folder = platform::config_dir();
    platform::make_private_dirs(folder);
    return folder + "/tarrowvane.lock";
}

bool acquire_single_instance_lock() { return process_lock().acquire(get_lock_file_path()); }

void release_single_instance_lock() { process_lock().release(); }

}  // namespace tv::app
