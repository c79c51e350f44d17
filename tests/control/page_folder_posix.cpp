/*
 * Plants symbolic links in the page folder, two leading outside it and one staying inside, and
 * lists the answers expected for them.
 */
#include "page_folder.h"

#include <filesystem>

namespace tv::test {

void add_side_entries(const std::string& web, const std::string& outside) {
    namespace fs = std::filesystem;
    // These overloads throw on failure, so a name already present ends the test here.
    fs::create_symlink(outside + "/secret.txt", web + "/escape.txt");
    fs::create_symlink(outside, web + "/linkdir");
    fs::create_symlink(web + "/sub/inner.txt", web + "/inside-link.txt");
}

std::vector<StaticCase> side_static_cases() {
    return {
        {"/inside-link.txt", 200, "sub/inner.txt"},  // a link within the folder is followed
        {"/escape.txt", 404, nullptr},
        {"/linkdir/secret.txt", 404, nullptr},
        {"/linkdir", 404, nullptr},
    };
}

}  // namespace tv::test
