// The overlay settings record: fifteen keys with their defaults, in this order.
#pragma once

#include <cstddef>
#include <string>

#include "common/json_py.h"

namespace tv::control {

// The defaults, in table order.
ordered_json overlay_defaults();

// The defaults with a saved "overlay" object laid over them: known keys replaced in place,
// other saved keys appended. A saved value that is not an object leaves the defaults; saved
// values the overlay route would refuse (nested, too long, past the key count) are left out.
ordered_json build_overlay_record(const ordered_json& saved);

// The record as a log line shows it: its JSON text, printable ASCII with every control and
// non-ASCII character escaped once (\u00c9), cut after `max_chars` characters with "..." appended.
std::string overlay_log_text(const ordered_json& record, size_t max_chars = 4000);

}  // namespace tv::control
