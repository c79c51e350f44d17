// One HTTPS GET as the updater needs it: certificate and host verified, https only (redirects
// too, at most 10), the time-out on connecting and on each wait for data, cancellable, a final
// status outside 2xx a failure. libcurl on Linux, WinHTTP on Windows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace tv::platform {

struct HttpsOptions {
    std::string ca_file;  // extra trusted certificates (Linux); empty: the system's store
    int timeout_seconds = 10;
    // When set and true, the request ends within about a second.
    const std::atomic<bool>* cancel = nullptr;
    std::string user_agent;
    size_t chunk_size = 65536;
};

// The request failed before a 2xx reply began: no connection, name, TLS or certificate
// failure, refused scheme, time-out while connecting, cancellation, or an HTTP error status.
class HttpsRequestFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The reply began and then failed: time-out or broken connection while reading, or the request
// could not be built from the address.
class HttpsTransferFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpsReplyStart {
    long status = 0;
    std::optional<uint64_t> content_length;  // nullopt when not announced
};

// Runs the request. `on_start` is called once when a 2xx reply's headers are complete, then
// `on_data` with each piece of the body. An exception thrown by either ends the transfer and is
// rethrown here unchanged. Throws HttpsRequestFailed or HttpsTransferFailed.
void https_get(const std::string& url, const HttpsOptions& options,
               const std::function<void(const HttpsReplyStart&)>& on_start,
               const std::function<void(const char* data, size_t size)>& on_data);

}  // namespace tv::platform
