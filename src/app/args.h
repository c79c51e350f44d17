// Command line of the program.
#pragma once

#include <string>
#include <vector>

namespace tv::app {

struct Options {
    bool minimized = false;  // start with the window hidden
};

// Raised by parse_args when the program must end (help shown: 0; bad argument: 2).
struct ArgsExit {
    int status;
};

// Parses the arguments after the program name. "--minimized" (or an unambiguous prefix of it);
// "-h"/"--help" prints the usage and raises ArgsExit{0}; anything else prints the usage with an
// error on standard error and raises ArgsExit{2}.
Options parse_args(const std::vector<std::string>& args, const std::string& prog = "tarrowvane");

}  // namespace tv::app
