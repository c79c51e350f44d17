#include "platform/https_get.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <windows.h>
#include <winhttp.h>

#include "platform/utf16_windows.h"

namespace tv::platform {
namespace {

struct InternetHandle {
    HINTERNET h = nullptr;
    ~InternetHandle() {
        if (h) ::WinHttpCloseHandle(h);
    }
};

std::string last_error(const char* what) {
    DWORD err = ::GetLastError();
    if (err == ERROR_WINHTTP_TIMEOUT) return std::string(what) + ": timed out";
    if (err == ERROR_WINHTTP_OPERATION_CANCELLED) return "request cancelled";
    HMODULE winhttp = ::GetModuleHandleW(L"winhttp.dll");
    wchar_t* buf = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                   FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               winhttp, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n && buf ? win::narrow(std::wstring_view(buf, n)) : "error " + std::to_string(err);
    if (buf) ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return std::string(what) + ": " + text;
}

// Closes the request when cancellation is asked for: a blocked WinHTTP call then fails at once.
class CancelWatch {
public:
    CancelWatch(const std::atomic<bool>* cancel, HINTERNET request) {
        if (!cancel) return;
        thread_ = std::thread([this, cancel, request] {
            std::unique_lock lock(mutex_);
            while (!done_) {
                if (cancel->load()) {
                    cancelled_ = true;
                    // Closing the request ends a call blocked on it with "cancelled".
                    ::WinHttpCloseHandle(request);
                    closed_ = true;
                    return;
                }
                wake_.wait_for(lock, std::chrono::milliseconds(100));
            }
        });
    }
    ~CancelWatch() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    bool cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    // Whether the watch closed the request handle (its owner must not close it again).
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool cancelled_ = false;
    bool closed_ = false;
};

}  // namespace

void https_get(const std::string& url, const HttpsOptions& options,
               const std::function<void(const HttpsReplyStart&)>& on_start,
               const std::function<void(const char*, size_t)>& on_data) {
    const std::wstring wide_url = win::widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    if (!::WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts))
        throw HttpsTransferFailed("malformed address");
    if (parts.nScheme != INTERNET_SCHEME_HTTPS) throw HttpsRequestFailed("only https is allowed");
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    const int timeout_s = options.timeout_seconds > 0 ? options.timeout_seconds : 10;
    const int ms = timeout_s * 1000;
    InternetHandle session{::WinHttpOpen(win::widen(options.user_agent).c_str(),
                                         WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0)};
    if (!session.h) {
        // Older systems lack the automatic proxy type.
        session.h = ::WinHttpOpen(win::widen(options.user_agent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (!session.h) throw HttpsTransferFailed(last_error("cannot create a request"));
    // Name resolution, connecting, sending, and each wait for reply data.
    ::WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    ::WinHttpSetOption(session.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD max_redirects = 10;
    ::WinHttpSetOption(session.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max_redirects, sizeof max_redirects);

    InternetHandle connection{::WinHttpConnect(session.h, host.c_str(), parts.nPort, 0)};
    if (!connection.h) throw HttpsRequestFailed(last_error("cannot connect"));
    HINTERNET request = ::WinHttpOpenRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                             WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (!request) throw HttpsRequestFailed(last_error("cannot open the request"));
    CancelWatch watch(options.cancel, request);
    struct RequestCloser {
        HINTERNET h;
        CancelWatch& watch;
        ~RequestCloser() {
            watch.stop();
            if (!watch.closed()) ::WinHttpCloseHandle(h);
        }
    } closer{request, watch};
    auto fail_request = [&](const char* what) {
        if (watch.cancelled()) throw HttpsRequestFailed("request cancelled");
        throw HttpsRequestFailed(last_error(what));
    };

    if (!::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        fail_request("cannot send the request");
    if (!::WinHttpReceiveResponse(request, nullptr)) {
        if (watch.cancelled()) throw HttpsRequestFailed("request cancelled");
        // Once the request has gone out, silence is a failure of the reply.
        if (::GetLastError() == ERROR_WINHTTP_TIMEOUT)
            throw HttpsTransferFailed("no data received for " + std::to_string(timeout_s) + " seconds");
        throw HttpsRequestFailed(last_error("no reply"));
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        fail_request("no status");
    if (status < 200 || status > 299) throw HttpsRequestFailed("HTTP status " + std::to_string(status));

    HttpsReplyStart start;
    start.status = static_cast<long>(status);
    wchar_t length_text[32] = {};
    DWORD length_size = sizeof length_text;
    if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length_text,
                              &length_size, WINHTTP_NO_HEADER_INDEX)) {
        uint64_t value = 0;
        bool digits = length_text[0] != 0;
        for (const wchar_t* p = length_text; *p && digits; ++p) {
            if (*p < L'0' || *p > L'9' || value > (UINT64_MAX - 9) / 10) digits = false;
            else value = value * 10 + static_cast<uint64_t>(*p - L'0');
        }
        if (digits) start.content_length = value;
    }
    if (on_start) on_start(start);

    std::vector<char> buf(options.chunk_size > 0 ? options.chunk_size : 65536);
    for (;;) {
        DWORD got = 0;
        if (!::WinHttpReadData(request, buf.data(), static_cast<DWORD>(buf.size()), &got)) {
            if (watch.cancelled()) throw HttpsRequestFailed("request cancelled");
            if (::GetLastError() == ERROR_WINHTTP_TIMEOUT)
                throw HttpsTransferFailed("no data received for " + std::to_string(timeout_s) + " seconds");
            throw HttpsTransferFailed(last_error("reading the reply failed"));
        }
        if (got == 0) break;
        if (on_data) on_data(buf.data(), got);
    }
}

}  // namespace tv::platform
