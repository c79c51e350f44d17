// The overlay settings record: fifteen keys with their defaults, in this order.
#pragma once

#include "common/json_py.h"

namespace tv::control {

// The defaults, in table order.
ordered_json overlay_defaults();

// The defaults with a saved "overlay" object laid over them: known keys replaced in place,
// other saved keys appended. A saved value that is not an object leaves the defaults; saved
// values the overlay route would refuse (nested, too long, past the key count) are left out.
ordered_json build_overlay_record(const ordered_json& saved);

}  // namespace tv::control
