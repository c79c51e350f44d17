// A reply of an API handler: status and object; the route lays it out as JSON.
#pragma once

#include "common/json_py.h"

namespace tv::control {

struct ApiReply {
    int status = 200;
    ordered_json body;
};

}  // namespace tv::control
