// The control service's POST routes that read a body, through the whole application (route
// guards, handlers, settings writes): the first byte picks the route, the rest is the body.
// Nothing may crash, every reply is 200, 400 or 500, and the settings file stays readable.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http_body_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static tv::fuzz::HttpBodyDriver driver;
    if (size == 0) return 0;
    const int status = driver.post(data[0], std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (status != 200 && status != 400 && status != 500) std::abort();
    if (!driver.settings_readable()) std::abort();
    return 0;
}
