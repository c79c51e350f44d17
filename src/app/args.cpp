/*
 * Turns the argument list into Options in one pass, and leaves by throwing ArgsExit, after
 * printing, when help is asked for or an argument is not accepted.
 */
#include "app/args.h"

#include <iostream>

namespace tv::app {

namespace {

std::string usage(const std::string& prog) { return "usage: " + prog + " [-h] [--minimized]\n"; }

std::string help(const std::string& prog) {
    return usage(prog) +
           "\n"
           "Tarrowvane Desktop Application\n"
           "\n"
           "options:\n"
           "  -h, --help   show this help message and exit\n"
           "  --minimized  Start the application minimized to system tray\n";
}

[[noreturn]] void fail(const std::string& prog, const std::string& message) {
    std::cerr << usage(prog) << prog << ": error: " << message << "\n" << std::flush;
    throw ArgsExit{2};
}

// The length test keeps a bare "--" from matching every option; "--min" matches "--minimized".
bool prefix_of(const std::string& arg, const std::string& option) {
    return arg.size() > 2 && option.compare(0, arg.size(), arg) == 0;
}

}  // namespace

Options parse_args(const std::vector<std::string>& args, const std::string& prog) {
    Options options;
    std::vector<std::string> unknown;
    for (const auto& arg : args) {
        if (arg == "-h" || (arg.rfind("--", 0) == 0 && prefix_of(arg, "--help") && !prefix_of(arg, "--minimized"))) {
            std::cout << help(prog) << std::flush;
            throw ArgsExit{0};
        }
        if (arg.rfind("--", 0) == 0 && prefix_of(arg, "--minimized") && !prefix_of(arg, "--help")) {
            options.minimized = true;
            continue;
        }
        // The text after the 12 characters of "--minimized=" is quoted: "--minimized=yes" reports
        // 'yes'.
        if (arg.rfind("--minimized=", 0) == 0) fail(prog, "argument --minimized: ignored explicit argument '" + arg.substr(12) + "'");
        // Collected rather than reported at once, so the error lists all of them and a later "-h"
        // still shows the help.
        unknown.push_back(arg);
    }
    if (!unknown.empty()) {
        std::string list;
        for (const auto& u : unknown) list += (list.empty() ? "" : " ") + u;
        fail(prog, "unrecognized arguments: " + list);
    }
    return options;
}

}  // namespace tv::app
