// What the control service is built with: the media path's configuration, and the web port and
// the folders of the settings and the pages. Every field has the product default.
#pragma once

#include <string>

#include "routing/media_path.h"

namespace tv {

struct ServiceConfig : routing::MediaConfig {
    int web_port = 3000;
    // Where the settings file lives; empty means the user's configuration folder.
    std::string settings_dir;
    // Where the page files live; empty means the default search.
    std::string web_dir;
};

}  // namespace tv
