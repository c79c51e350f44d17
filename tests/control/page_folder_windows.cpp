#include "page_folder.h"

namespace tv::test {

// Windows reaches files by other names than their own; nothing extra is needed on disk.
void add_side_entries(const std::string&, const std::string&) {}

std::vector<StaticCase> side_static_cases() {
    return {
        {"/index.html.", 404, nullptr},             // trailing dot dropped: index.html
        {"/index.html%20", 404, nullptr},           // trailing blank dropped
        {"/sub./inner.txt", 404, nullptr},          // a folder by the same alias
        {"/index.html::$DATA", 404, nullptr},       // the file's main data stream
        {"/index.html:hidden", 404, nullptr},       // a named data stream
        {"/sub%5Cinner.txt", 404, nullptr},         // '\' is a separator to Windows
        {"/sub%5C..%5C..%5Coutside%5Csecret.txt", 404, nullptr},
        {"/..%5Coutside/secret.txt", 404, nullptr},
        {"/nul", 404, nullptr},                     // device names open the device
        {"/sub/con.txt", 404, nullptr},
    };
}

}  // namespace tv::test
