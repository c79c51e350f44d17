// The update flow's operations bound to the real updater.
#pragma once

#include "desktop/update_flow.h"
#include "update/updater.h"

namespace tv::desktop {

// `options` lets tests point the requests at their own certificate authority; `target` tells the
// installer where the running program lives and how it was started.
UpdateOps updater_ops(const update::RequestOptions& options = {},
                      std::string manifest_url = update::DEFAULT_MANIFEST_URL, update::InstallTarget target = {});

// HashMismatchError first (it is also a DownloadError), then DownloadError, then the rest.
InstallFailure classify_install_failure(std::exception_ptr failure);

}  // namespace tv::desktop
