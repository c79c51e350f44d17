// A program under test started as a user starts it: an environment of the test's choosing, no
// terminal input, standard output and error kept apart in files. Killed by the destructor when
// the test did not end it.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace tv::test {

class Program {
public:
    struct Options {
        std::vector<std::string> argv;  // argv[0] is looked up in PATH
        // Variables of ours left out when their "NAME=" starts with one of these.
        std::vector<std::string> drop_env;
        std::vector<std::string> env;  // "NAME=value", added after the drop
        std::string out_path;
        std::string err_path;
    };

    explicit Program(Options options);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Exit status once it has ended (128 + the signal when one ended it), -1 on a time-out.
    int wait(double timeout_s = 15.0);
    // Sends `sig` and waits for the end.
    int interrupt(int sig, double timeout_s = 15.0);
    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

private:
    Options options_;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace tv::test
