#include "platform/https_get.h"

#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include <windows.h>
#include <winhttp.h>

#include "platform/utf16_windows.h"

namespace tv::platform {
namespace {

struct InternetHandle {
    HINTERNET h = nullptr;
    explicit InternetHandle(HINTERNET handle = nullptr) : h(handle) {}
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() { reset(); }
    void reset(HINTERNET handle = nullptr) {
        if (h) ::WinHttpCloseHandle(h);
        h = handle;
    }
};

// WinHTTP's own texts are not in every system's message tables (wine has none).
const char* winhttp_text(DWORD err) {
    switch (err) {
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the host name cannot be resolved";
        case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect to the server";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset";
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "the secure connection failed (TLS or certificate)";
        case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate was refused";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's reply is malformed";
        case ERROR_WINHTTP_REDIRECT_FAILED: return "a redirect failed";
        case ERROR_WINHTTP_HEADER_NOT_FOUND: return "a header is missing";
        default: return nullptr;
    }
}

bool is_timeout(DWORD err) { return err == ERROR_WINHTTP_TIMEOUT || err == WSAETIMEDOUT; }

std::string last_error(const char* what) {
    DWORD err = ::GetLastError();
    if (is_timeout(err)) return std::string(what) + ": timed out";
    if (err == ERROR_WINHTTP_OPERATION_CANCELLED) return "request cancelled";
    if (const char* text = winhttp_text(err)) return std::string(what) + ": " + text;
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

// One request in WinHTTP's asynchronous mode: each step is started, then waited for in short
// slices, so that cancellation ends it at once (closing the handle under a blocked synchronous
// call does not end that call everywhere).
class AsyncRequest {
    // What WinHTTP's callbacks reach through the request's context, the read buffer included.
    // The handle's last callback frees it: a step that a cancellation left running may end
    // after we are gone.
    struct State {
        HANDLE done = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        std::atomic<DWORD> error{0};
        std::atomic<DWORD> bytes{0};
        std::vector<char> buffer;
        ~State() {
            if (done) ::CloseHandle(done);
        }
    };

public:
    AsyncRequest(HINTERNET connection, const std::wstring& path, const std::atomic<bool>* cancel, size_t buffer)
        : cancel_(cancel), state_(new State) {
        state_->buffer.resize(buffer);
        if (!state_->done) {
            delete state_;
            throw HttpsTransferFailed(last_error("cannot create a request"));
        }
        h_ = ::WinHttpOpenRequest(connection, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
        if (!h_) {
            const std::string error = last_error("cannot open the request");
            delete state_;
            throw HttpsRequestFailed(error);
        }
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(state_);
        ::WinHttpSetOption(h_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    }
    AsyncRequest(const AsyncRequest&) = delete;
    AsyncRequest& operator=(const AsyncRequest&) = delete;
    ~AsyncRequest() {
        if (h_) ::WinHttpCloseHandle(h_);
    }

    HINTERNET handle() const { return h_; }
    DWORD_PTR context() const { return reinterpret_cast<DWORD_PTR>(state_); }
    std::vector<char>& buffer() { return state_->buffer; }
    bool cancelled() const { return cancelled_; }

    // Starts one step with `start` and waits for its completion: 0 or the error, and the bytes
    // a read gave.
    template <class Start>
    DWORD run(Start start, DWORD* bytes = nullptr) {
        if (!h_) return ERROR_WINHTTP_OPERATION_CANCELLED;
        if (cancel_ && cancel_->load()) return cancel();
        state_->error = 0;
        state_->bytes = 0;
        if (!start()) return ::GetLastError();
        while (::WaitForSingleObject(state_->done, 100) != WAIT_OBJECT_0) {
            if (cancel_ && cancel_->load()) return cancel();
        }
        if (bytes) *bytes = state_->bytes;
        return state_->error;
    }

    static void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
        auto* state = reinterpret_cast<State*>(context);
        if (!state) return;  // the session's and connection's own notices
        switch (status) {
            case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
                state->bytes = length;
                ::SetEvent(state->done);
                break;
            case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
                ::SetEvent(state->done);
                break;
            case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
                state->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
                ::SetEvent(state->done);
                break;
            case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
                delete state;
                break;
            default:
                break;
        }
    }

private:
    // Closes the request without waiting for the step under way: it ends on its own.
    DWORD cancel() {
        cancelled_ = true;
        HINTERNET h = h_;
        h_ = nullptr;
        ::WinHttpCloseHandle(h);
        return ERROR_WINHTTP_OPERATION_CANCELLED;
    }

    const std::atomic<bool>* cancel_;
    State* state_;
    HINTERNET h_ = nullptr;
    bool cancelled_ = false;
};

struct Target {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // with the query
};

Target parse(const std::wstring& url) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
        throw HttpsTransferFailed("malformed address");
    if (parts.nScheme != INTERNET_SCHEME_HTTPS) throw HttpsRequestFailed("only https is allowed");
    Target t;
    t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    t.port = parts.nPort;
    t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (t.path.empty()) t.path = L"/";
    return t;
}

// The address a redirect's Location names, relative to the request it answered.
std::wstring resolve(const Target& from, const std::wstring& location) {
    if (location.find(L"://") != std::wstring::npos) return location;
    const std::wstring origin = L"https://" + from.host + L":" + std::to_wstring(from.port);
    if (location.rfind(L"//", 0) == 0) return L"https:" + location;
    if (!location.empty() && location[0] == L'/') return origin + location;
    std::wstring folder = from.path.substr(0, from.path.find_first_of(L"?#"));
    folder = folder.substr(0, folder.rfind(L'/') + 1);
    return origin + (folder.empty() ? L"/" : folder) + location;
}

bool is_redirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void https_get(const std::string& url, const HttpsOptions& options,
               const std::function<void(const HttpsReplyStart&)>& on_start,
               const std::function<void(const char*, size_t)>& on_data) {
    std::wstring address = win::widen(url);
    Target target = parse(address);

    const int timeout_s = options.timeout_seconds > 0 ? options.timeout_seconds : 10;
    const int ms = timeout_s * 1000;
    InternetHandle session{::WinHttpOpen(win::widen(options.user_agent).c_str(),
                                         WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)};
    if (!session.h) {
        // Older systems lack the automatic proxy type.
        session.h = ::WinHttpOpen(win::widen(options.user_agent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
    if (!session.h) throw HttpsTransferFailed(last_error("cannot create a request"));
    if (::WinHttpSetStatusCallback(session.h, &AsyncRequest::on_status,
                                   WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK)
        throw HttpsTransferFailed(last_error("cannot create a request"));
    // Name resolution, connecting, sending, and each wait for reply data.
    ::WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
    // Redirects are followed here, not by WinHTTP: each must stay on https, and not every
    // WinHTTP honours a limit on their number.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(session.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);

    auto failed = [&](const AsyncRequest& r, DWORD err, const char* what) -> std::string {
        if (r.cancelled() || err == ERROR_WINHTTP_OPERATION_CANCELLED) return "request cancelled";
        ::SetLastError(err);
        return last_error(what);
    };
    auto silence = [&] { return "no data received for " + std::to_string(timeout_s) + " seconds"; };

    constexpr int MAX_REDIRECTS = 10;
    // The connection outlives its request (declared first, closed last).
    InternetHandle connection;
    std::unique_ptr<AsyncRequest> request;
    DWORD status = 0;
    for (int redirects = 0;; ++redirects) {
        request.reset();
        connection.reset(::WinHttpConnect(session.h, target.host.c_str(), target.port, 0));
        if (!connection.h) throw HttpsRequestFailed(last_error("cannot connect"));
        request = std::make_unique<AsyncRequest>(connection.h, target.path, options.cancel,
                                                 options.chunk_size > 0 ? options.chunk_size : 65536);
        HINTERNET h = request->handle();
        DWORD disable = WINHTTP_DISABLE_REDIRECTS;
        ::WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
        // The wait for the reply's headers is a wait for data too (WinHTTP bounds it apart).
        DWORD response_ms = static_cast<DWORD>(ms);
        ::WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof response_ms);

        if (DWORD err = request->run([&] {
                return ::WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                                            request->context());
            }))
            throw HttpsRequestFailed(failed(*request, err, "cannot send the request"));
        if (DWORD err = request->run([&] { return ::WinHttpReceiveResponse(h, nullptr); })) {
            // Once the request has gone out, silence is a failure of the reply.
            if (!request->cancelled() && is_timeout(err)) throw HttpsTransferFailed(silence());
            throw HttpsRequestFailed(failed(*request, err, "no reply"));
        }
        DWORD size = sizeof status;
        if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            throw HttpsRequestFailed(last_error("no status"));
        if (!is_redirect(status)) break;

        wchar_t location[2048];
        DWORD location_size = sizeof location;
        if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, location, &location_size,
                                   WINHTTP_NO_HEADER_INDEX))
            throw HttpsRequestFailed("HTTP status " + std::to_string(status) + " without a usable Location");
        if (redirects == MAX_REDIRECTS) throw HttpsRequestFailed("more than 10 redirects");
        address = resolve(target, std::wstring(location, location_size / sizeof(wchar_t)));
        try {
            target = parse(address);
        } catch (const std::runtime_error&) {
            throw HttpsRequestFailed("redirect to a refused address");  // not https, or malformed
        }
    }
    if (status < 200 || status > 299) throw HttpsRequestFailed("HTTP status " + std::to_string(status));
    HINTERNET h = request->handle();

    HttpsReplyStart start;
    start.status = static_cast<long>(status);
    wchar_t length_text[32] = {};
    DWORD length_size = sizeof length_text;
    if (::WinHttpQueryHeaders(h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, length_text,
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

    std::vector<char>& buf = request->buffer();
    for (;;) {
        DWORD got = 0;
        if (DWORD err = request->run(
                [&] { return ::WinHttpReadData(h, buf.data(), static_cast<DWORD>(buf.size()), nullptr); }, &got)) {
            if (request->cancelled() || err == ERROR_WINHTTP_OPERATION_CANCELLED)
                throw HttpsRequestFailed("request cancelled");
            if (is_timeout(err)) throw HttpsTransferFailed(silence());
            throw HttpsTransferFailed(failed(*request, err, "reading the reply failed"));
        }
        if (got == 0) break;
        if (on_data) on_data(buf.data(), got);
    }
}

}  // namespace tv::platform
