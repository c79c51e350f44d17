// What a page folder holds beyond plain files, on the side being built: links on Linux, other
// names of the same file on Windows; and the requests that must not reach past them.
#pragma once

#include <string>
#include <vector>

namespace tv::test {

struct StaticCase {
    const char* target;
    int status;
    const char* file;  // expected file below the folder, for 200
};

// Adds the side's entries to the page folder `web`; `outside` is a folder beside it holding
// "secret.txt". `web` holds "index.html" and "sub/inner.txt".
void add_side_entries(const std::string& web, const std::string& outside);

// Requests for those entries and their expected answers.
std::vector<StaticCase> side_static_cases();

}  // namespace tv::test
