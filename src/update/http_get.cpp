#include "update/http_get.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/https_get.h"

namespace tv::update::detail {

std::string trace_of(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string type = status == 0 && name ? name.get() : mangled;
    // Our own types read better without their namespaces.
    if (auto pos = type.rfind("::"); pos != std::string::npos && type.rfind("tv::", 0) == 0) type = type.substr(pos + 2);
    return type + ": " + e.what();
}

void http_get(const std::string& url, const RequestOptions& options,
              const std::function<void(const ReplyStart&)>& on_start,
              const std::function<void(const char* data, size_t size)>& on_data) {
    platform::HttpsOptions https;
    https.ca_file = options.ca_file;
    https.timeout_seconds = options.timeout > 0 ? options.timeout : TIMEOUT;
    https.cancel = options.cancel;
    https.user_agent = USER_AGENT;
    https.chunk_size = CHUNK_SIZE;
    try {
        platform::https_get(
            url, https,
            [&](const platform::HttpsReplyStart& start) {
                if (on_start) on_start(ReplyStart{start.status, start.content_length});
            },
            on_data);
    } catch (const platform::HttpsRequestFailed& e) {
        throw RequestFailed(e.what());
    } catch (const platform::HttpsTransferFailed& e) {
        throw TransferFailed(e.what());
    }
}

}  // namespace tv::update::detail
