// One HTTPS GET as the updater needs it (platform::https_get with the updater's settings and
// error types). Internal to the updater.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "update/updater.h"

namespace tv::update::detail {

// The request failed before a 2xx reply began: no connection, name, TLS or certificate
// failure, refused scheme, time-out while connecting, or an HTTP error status.
class RequestFailed : public UpdateError {
public:
    using UpdateError::UpdateError;
};

// The reply began and then failed: time-out or broken connection while reading, or the request
// could not be built from the address.
class TransferFailed : public UpdateError {
public:
    using UpdateError::UpdateError;
};

struct ReplyStart {
    long status = 0;
    std::optional<uint64_t> content_length;  // nullopt when not announced
};

// Runs the request. `on_start` is called once when a 2xx reply's headers are complete, then
// `on_data` with each piece of the body. An exception thrown by either ends the transfer and is
// rethrown here unchanged. Throws RequestFailed or TransferFailed.
void http_get(const std::string& url, const RequestOptions& options,
              const std::function<void(const ReplyStart&)>& on_start,
              const std::function<void(const char* data, size_t size)>& on_data);

// "Type: message" of an exception, for log lines that carry the failure's trace.
std::string trace_of(const std::exception& e);

}  // namespace tv::update::detail
