// The text of a failure as it goes into a log line, a reply or a message on the page.
#pragma once

#include <exception>
#include <string>

namespace tv {

// A system error's message alone ("Address already in use"): Boost's what() adds the error
// category, number and the library's source location. Any other failure: its what().
std::string error_text(const std::exception& e);

}  // namespace tv
