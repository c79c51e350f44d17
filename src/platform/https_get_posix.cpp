#include "platform/https_get.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace tv::platform {
namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    CURL* curl = nullptr;
    const std::function<void(const HttpsReplyStart&)>* on_start = nullptr;
    const std::function<void(const char*, size_t)>* on_data = nullptr;
    bool started = false;   // a 2xx reply's headers are complete
    std::exception_ptr error;  // thrown by a callback
    std::chrono::steady_clock::duration idle_limit{};
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    bool idle_timeout = false;
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled = false;
};

long status_of(CURL* curl) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->last_activity = std::chrono::steady_clock::now();
    bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    if (!blank || t->started) return n;
    long status = status_of(t->curl);
    if (status < 200 || status > 299) return n;  // an interim reply, a redirect or an error status
    t->started = true;
    HttpsReplyStart start;
    start.status = status;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        start.content_length = static_cast<uint64_t>(length);
    }
    try {
        if (*t->on_start) (*t->on_start)(start);
    } catch (...) {
        t->error = std::current_exception();
        return 0;  // CURL_WRITEFUNC_ERROR: ends the transfer
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->last_activity = std::chrono::steady_clock::now();
    if (!t->started) return n;  // the body of a redirect or an error reply
    try {
        if (*t->on_data) (*t->on_data)(data, n);
    } catch (...) {
        t->error = std::current_exception();
        return 0;
    }
    return n;
}

// Called at least once a second: ends the transfer when no byte has arrived for the time-out
// once the connection is up (connecting has its own time-out).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel && t->cancel->load()) {
        t->cancelled = true;
        return 1;
    }
    auto now = std::chrono::steady_clock::now();
    curl_off_t connected = 0;
    curl_easy_getinfo(t->curl, CURLINFO_APPCONNECT_TIME_T, &connected);
    if (connected == 0) {
        t->last_activity = now;
        return 0;
    }
    if (now - t->last_activity >= t->idle_limit) {
        t->idle_timeout = true;
        return 1;
    }
    return 0;
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

void https_get(const std::string& url, const HttpsOptions& options,
               const std::function<void(const HttpsReplyStart&)>& on_start,
               const std::function<void(const char*, size_t)>& on_data) {
    global_init();
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) throw HttpsTransferFailed("cannot create a request");
    Transfer t;
    t.curl = curl.get();
    t.on_start = &on_start;
    t.on_data = &on_data;
    t.cancel = options.cancel;
    char errbuf[CURL_ERROR_SIZE] = {};
    long timeout = options.timeout_seconds > 0 ? options.timeout_seconds : 10;

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout);
    // No byte at all for `timeout` seconds ends the transfer: the wait for the reply and every
    // wait for more of the body. (curl's low-speed limit averages over several seconds.)
    t.idle_limit = std::chrono::seconds(timeout);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(options.chunk_size));

    CURLcode rc = curl_easy_perform(c);
    if (t.error) std::rethrow_exception(t.error);
    // A body that ends before its announced length on a clean close is taken as it is: for the
    // installer the digest decides, for the manifest the parser.
    if (rc == CURLE_PARTIAL_FILE && t.started) rc = CURLE_OK;
    if (rc != CURLE_OK) {
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        if (t.idle_timeout) {
            rc = CURLE_OPERATION_TIMEDOUT;
            text = "no data received for " + std::to_string(timeout) + " seconds";
        }
        if (t.cancelled) throw HttpsRequestFailed("request cancelled");
        if (rc == CURLE_URL_MALFORMAT || t.started) throw HttpsTransferFailed(text);
        // Once the request has gone out, silence or a broken connection is a failure of the
        // reply, not of the request.
        long sent = 0;
        curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent);
        bool reply_failure = rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING ||
                             rc == CURLE_PARTIAL_FILE || rc == CURLE_HTTP2 || rc == CURLE_HTTP2_STREAM;
        if (reply_failure && sent > 0) throw HttpsTransferFailed(text);
        throw HttpsRequestFailed(text);
    }
    long status = status_of(c);
    if (status < 200 || status > 299) throw HttpsRequestFailed("HTTP status " + std::to_string(status));
    if (!t.started) throw HttpsTransferFailed("reply ended without headers");
}

}  // namespace tv::platform
