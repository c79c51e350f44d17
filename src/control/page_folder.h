// Where the page files (index.html, obs.html, dock.html, icons) are found.
#pragma once

#include <string>

namespace tv::control {

// The page folder. Shipped build: find_shipped_static_dir over the executable's folder and the
// working folder. Development run: the source tree's web/ folder, without a check.
std::string get_static_dir();

// The shipped build's search: the executable's folder, else the working folder, else the
// executable folder's parent, the first that holds "index.html" (the parent also when none does).
// Built in every build, so both searches are tested everywhere.
std::string find_shipped_static_dir(const std::string& exe_dir, const std::string& cwd);

}  // namespace tv::control
