/*
 * Picks a failure's text by its dynamic type.
 */
#include "common/error_text.h"

#include <system_error>

#include <boost/system/system_error.hpp>

namespace tv {

std::string error_text(const std::exception& e) {
    // A mismatched pointer cast gives null, not an exception, so the next test runs.
    if (auto* boost_error = dynamic_cast<const boost::system::system_error*>(&e)) return boost_error->code().message();
    if (auto* std_error = dynamic_cast<const std::system_error*>(&e)) return std_error->what();
    return e.what();
}

}  // namespace tv
