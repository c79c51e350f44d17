// Where the page files (index.html, obs.html, dock.html, icons) are found.
#pragma once

#include <string>

namespace tv::control {

// The page folder. Shipped build: the executable's folder, else the working folder, else the
// executable folder's parent, the first that holds "index.html" (the parent also when none does).
// Development run: the source tree's web/ folder, without a check.
std::string get_static_dir();

}  // namespace tv::control
