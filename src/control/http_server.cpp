/*
 * Accepts TCP connections, reads HTTP/1.1 requests from them, passes each to the application and
 * writes its reply. The accept loop starts one session coroutine per connection, and both hold a
 * shared reference to the same Impl, so that state outlives the server object until they end.
 * Sessions enter themselves in a shared list, through which the accept loop closes idle
 * connections for room and shutdown closes the rest. Closing a socket from outside makes the
 * session's pending read or write fail, and the session then leaves and removes its own entry.
 * run_server opens the port first, then starts the service, waits for cancellation and undoes it
 * all in a fixed order.
 */
#include "control/http_server.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <iterator>
#include <list>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>

#include "common/async.h"
#include "common/error_text.h"
#include "common/log.h"
#include "common/text.h"
#include "control/web_app.h"
#include "platform/listen_address.h"
#include "platform/no_inherit.h"
#include "platform/descriptors.h"
#include "control/control_service.h"

namespace tv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace control {

namespace {

// Errors come back as the first tuple member instead of being thrown, so each wait below has to
// look at its error code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The category of the HTTP parser's own errors, which lets session() tell an unreadable request
// from a socket failure or a timeout.
const boost::system::error_category& http_errors = http::make_error_code(http::error::end_of_stream).category();

template <class Body>
void copy_headers(http::response<Body>& out, const HttpResponse& in) {
    // insert() keeps fields of the same name side by side, so a header that occurs twice in the
    // reply is sent twice.
    for (const auto& [name, value] : in.headers) out.insert(name, value);
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(const WebApp& a) : app(a) {}

    // One open connection. `idle`: waiting for (or reading) a request, nothing to answer yet.
    struct Connection {
        // Shared with the session that reads from it, so make_room() and close() can close the
        // socket from outside.
        std::shared_ptr<beast::tcp_stream> stream;
        bool idle = true;
        // Set by make_room(): the entry is not picked a second time, and its session sends no
        // further reply.
        bool evicted = false;
        uint64_t requests = 0;  // read so far
        std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
        // Restarted before each read, so it measures the current wait and not the age of the
        // connection.
        std::chrono::steady_clock::time_point idle_since = opened;
    };

    const WebApp& app;
    // Empty until listen() has bound the port.
    std::optional<tcp::acceptor> acceptor;
    // A list, because each session keeps an iterator to its entry, which must stay valid while
    // others come and go.
    std::list<Connection> connections;
    size_t evicted = 0;  // closed for room, not yet ended
    size_t active = 0;   // session coroutines not yet ended
    // Set once and never cleared. The coroutines look at it after their waits, as shutdown may
    // have begun meanwhile.
    bool closing = false;
    std::chrono::steady_clock::time_point last_limit_log{};

    // At the cap (or when `always`), closes the idle connection that has had the most; false
    // when every one is busy.
    bool make_room(bool always = false);
    // Released by accept_loop() when descriptors run out, so that one more accept can succeed, and
    // refilled afterwards.
    platform::DescriptorReserve reserve;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> session(tcp::socket socket);
    // False when the reply could not be written, in which case the session ends.
    asio::awaitable<bool> respond(beast::tcp_stream& stream, HttpResponse response, unsigned version, bool keep_alive,
                                  bool head);
};

asio::awaitable<void> HttpServer::Impl::accept_loop() {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    while (!closing && acceptor && acceptor->is_open()) {
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        // Closing the acceptor ends the pending accept with operation_aborted, which is the normal
        // way out.
        if (closing || ec == asio::error::operation_aborted) break;
        bool forced = false;
        if (platform::is_descriptor_exhaustion(ec) && reserve.release()) {
            // Out of descriptors: the reserve takes this connection in, and room is made for it
            // by closing the idle connection that has had the most (whose descriptor becomes the reserve).
            auto [again, taken] = co_await acceptor->async_accept(use_tuple);
            // The second accept replaces the failed result, so the code below treats both ways in
            // alike. If it failed too, the reserve is refilled and the loop pauses.
            ec = again;
            socket = std::move(taken);
            forced = true;
        }
        if (ec) {
            if (forced) reserve.refill();
            // Out of descriptors and the like: pause rather than spin.
            log::get("server")->warn("HTTP accept failed: {}", ec.message());
            asio::steady_timer pause(ex, std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        platform::set_no_inherit(socket.native_handle());
        // A forced accept closes an idle connection even far below MAX_CONNECTIONS, since
        // descriptors ran out and not the count.
        const bool room = make_room(forced);
        if (!room) {
            beast::error_code ignored;
            // Closed before the refill below, so that with no idle connection to close, this
            // socket's own descriptor is the one given back.
            socket.close(ignored);
        }
        // Must come after make_room() or the close above, which free the descriptor that the
        // reserve takes.
        if (forced) reserve.refill();
        if (!room) continue;
        spawn_logged(ex, self->session(std::move(socket)), log::get("server"), "HTTP connection");
    }
}

bool HttpServer::Impl::make_room(bool always) {
    // Evicted connections stay in the list until their sessions end, so they are subtracted. With
    // 256 entries of which one is evicted, 255 count and a new one fits without closing another.
    if (!always && connections.size() - evicted < MAX_CONNECTIONS) return true;
    const auto now = std::chrono::steady_clock::now();
    // Which idle connection goes first: lower ranks first, then the first of each rank's order.
    auto rank = [&](const Connection& c) {
        // With a 5 second limit, a connection silent for 6 seconds since opening ranks 0, one that
        // has had a request ranks 1, and one opened 2 seconds ago ranks 2.
        if (c.requests > 0) return 1;
        return now - c.opened >= std::chrono::seconds(FIRST_REQUEST_SECONDS) ? 0 : 2;
    };
    // Within rank 1 the higher request count goes first, then the longer idle time: 40 requests go
    // before 3, and of two with 40 the one waiting longer. The other ranks go by age, oldest
    // first.
    auto before = [&](const Connection& a, const Connection& b) {
        const int ra = rank(a), rb = rank(b);
        if (ra != rb) return ra < rb;
        if (ra == 1 && a.requests != b.requests) return a.requests > b.requests;
        return ra == 1 ? a.idle_since < b.idle_since : a.opened < b.opened;
    };
    auto victim = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        // A busy connection has a request being answered and is never cut off here.
        if (it->evicted || !it->idle) continue;
        if (victim == connections.end() || before(*it, *victim)) victim = it;
    }
    // At most one warning a minute, however many connections arrive at the cap.
    if (now - last_limit_log > std::chrono::seconds(60)) {
        last_limit_log = now;
        log::get("server")->warn("HTTP connection limit ({}) reached: {}", MAX_CONNECTIONS,
                                 victim == connections.end() ? "refusing new connections while all are busy"
                                                             : "closing the idle connections that have had the most");
    }
    if (victim == connections.end()) return false;
    // Marked before the close, so the session finds the flag when its read fails. The session's
    // Done takes the count back.
    victim->evicted = true;
    ++evicted;
    beast::error_code ignored;
    victim->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    victim->stream->socket().close(ignored);
    return true;
}

// Writes one reply, as a file, as headers alone for HEAD, or as text from memory. One deadline,
// set at the start, covers the whole reply, so a client that reads too slowly loses the
// connection.
asio::awaitable<bool> HttpServer::Impl::respond(beast::tcp_stream& stream, HttpResponse response, unsigned version,
                                                bool keep_alive, bool head) {
    stream.expires_after(std::chrono::seconds(IO_TIMEOUT_SECONDS));
    const auto status = static_cast<http::status>(response.status);

    if (response.file) {
        beast::error_code ec;
        http::file_body::value_type file;
        // Opened before anything is sent, while the status can still become 404.
        file.open(response.file->c_str(), beast::file_mode::scan, ec);
        if (ec) {
            // A page that is not there: 404 with an empty body.
            response.file.reset();
            response.status = 404;
            response.body.clear();
            // The content type described the file and does not fit the empty body.
            response.headers.erase(std::remove_if(response.headers.begin(), response.headers.end(),
                                                  [](const auto& h) {
                                                      std::string n = h.first;
                                                      for (auto& c : n) c = static_cast<char>(std::tolower(c));
                                                      return n == "content-type";
                                                  }),
                                   response.headers.end());
        } else if (!head) {
            http::response<http::file_body> res{status, version};
            copy_headers(res, response);
            res.keep_alive(keep_alive);
            res.body() = std::move(file);
            // Sets Content-Length from the size of the opened file.
            res.prepare_payload();
            auto [wec, n] = co_await http::async_write(stream, res, use_tuple);
            co_return !wec;
        } else {
            http::response<http::empty_body> res{status, version};
            copy_headers(res, response);
            res.keep_alive(keep_alive);
            // HEAD states the length that GET would send, although no body follows.
            res.content_length(file.size());
            http::response_serializer<http::empty_body> sr{res};
            auto [wec, n] = co_await http::async_write_header(stream, sr, use_tuple);
            co_return !wec;
        }
    }

    // The status is read again from the response, because a missing file has changed it to 404
    // while `status` still holds the old value.
    http::response<http::string_body> res{static_cast<http::status>(response.status), version};
    copy_headers(res, response);
    res.keep_alive(keep_alive);
    // Taken from the response, as the body of `res` is still empty here and stays so for HEAD.
    res.content_length(response.body.size());
    if (head) {
        // Headers of the GET reply, no body.
        http::response_serializer<http::string_body> sr{res};
        auto [wec, n] = co_await http::async_write_header(stream, sr, use_tuple);
        co_return !wec;
    }
    res.body() = std::move(response.body);
    auto [wec, n] = co_await http::async_write(stream, res, use_tuple);
    co_return !wec;
}

// Serves one connection, request after request, until the client closes, a read or write fails,
// keep-alive ends or the server closes. The list entry exists exactly as long as this coroutine's
// body runs.
asio::awaitable<void> HttpServer::Impl::session(tcp::socket socket) {
    auto self = shared_from_this();
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    connections.push_back(Connection{stream});
    const auto entry = std::prev(connections.end());
    ++active;
    // A destructor, so the entry and the counters are put right on every way out, exceptions
    // included. It is declared after `self` and thus runs while Impl is still alive, and it reads
    // the evicted flag before erasing the entry.
    struct Done {
        Impl* impl;
        std::list<Connection>::iterator entry;
        ~Done() {
            if (entry->evicted) --impl->evicted;
            impl->connections.erase(entry);
            --impl->active;
        }
    } done{this, entry};

    // Outside the loop, because a read may take in the start of the next request, which the next
    // round must find here.
    beast::flat_buffer buffer;
    while (!closing) {
        // A parser holds a single message, so each request needs a new one.
        http::request_parser<http::string_body> parser;
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(BODY_LIMIT);
        // Covers both the wait for a request and its reading: a client sending byte by byte still
        // has to finish within 30 seconds.
        stream->expires_after(std::chrono::seconds(IO_TIMEOUT_SECONDS));
        entry->idle = true;
        entry->idle_since = std::chrono::steady_clock::now();
        auto [ec, n] = co_await http::async_read(*stream, buffer, parser, use_tuple);
        entry->idle = false;
        ++entry->requests;
        // The socket is already closed, so there is nobody to answer.
        if (closing || entry->evicted) break;
        if (ec == http::error::body_limit) {
            // The rest of the body is still unread and would be taken for the next request, so the
            // connection does not go on. 11 stands for HTTP/1.1.
            co_await respond(*stream, HttpResponse::error(413), 11, false, false);
            break;
        }
        if (ec == http::error::header_limit) {
            co_await respond(*stream, HttpResponse::error(431), 11, false, false);
            break;
        }
        // end_of_stream is a close between requests and partial_message a close in the middle of
        // one: neither leaves a client waiting for a 400.
        if (ec && ec.category() == http_errors && ec != http::error::end_of_stream &&
            ec != http::error::partial_message) {
            // A request that cannot be read (bad Content-Length, bad request line): say so.
            co_await respond(*stream, HttpResponse::error(400), 11, false, false);
            break;
        }
        if (ec) break;  // closed or timed out

        auto& req = parser.get();
        HttpRequest request;
        request.method = std::string(req.method_string());
        request.target = std::string(req.target());
        for (const auto& field : req) {
            std::string name(field.name_string());
            // Header names are case-insensitive in HTTP. "Content-Type" reaches the application as
            // "content-type", so it can compare names directly.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            request.headers.emplace_back(std::move(name), std::string(field.value()));
        }
        request.body = std::move(req.body());
        const bool keep_alive = req.keep_alive();
        const unsigned version = req.version();
        const bool head = req.method() == http::verb::head;

        // The connection counts as busy throughout this wait, so make_room() passes it over.
        HttpResponse response = co_await app.handle(std::move(request));
        if (closing) break;
        if (!co_await respond(*stream, std::move(response), version, keep_alive, head)) break;
        if (!keep_alive) break;
    }
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream->socket().close(ignored);
}

HttpServer::HttpServer(const WebApp& app) : impl_(std::make_shared<Impl>(app)) {}

// Does not wait for sessions, unlike close(). Await close() first when a request may still be
// using the application.
HttpServer::~HttpServer() {
    impl_->closing = true;
    beast::error_code ignored;
    if (impl_->acceptor) impl_->acceptor->close(ignored);
    for (const auto& c : impl_->connections) c.stream->socket().close(ignored);
}

uint16_t HttpServer::listen(const asio::any_io_executor& ex, const std::string& host, int port) {
    // make_address() takes a numeric address only and throws on a host name.
    tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<uint16_t>(port));
    // A local acceptor, moved into Impl only once it listens, so a failure on the way leaves the
    // server without one.
    tcp::acceptor acceptor(ex);
    acceptor.open(endpoint.protocol());
    platform::set_no_inherit(acceptor.native_handle());
    platform::claim_listen_address(acceptor.native_handle());
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // With port 0 the system chooses, and only the bound socket knows the result.
    const uint16_t bound = acceptor.local_endpoint().port();
    impl_->acceptor.emplace(std::move(acceptor));
    spawn_logged(ex, impl_->accept_loop(), log::get("server"), "HTTP listener");
    return bound;
}

asio::awaitable<void> HttpServer::close() {
    // Keeps the state alive through the waits below, even if the server object goes away.
    auto impl = impl_;
    impl->closing = true;
    beast::error_code ignored;
    if (impl->acceptor) impl->acceptor->close(ignored);
    // There is no suspension inside this loop, so sessions on the same loop cannot erase entries
    // while it walks the list.
    for (const auto& c : impl->connections) {
        c.stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        c.stream->socket().close(ignored);
    }
    // A request in flight (an update check waiting on its worker) ends on its own; wait for it,
    // since the application it uses goes away after this.
    auto ex = co_await asio::this_coro::executor;
    // An upper bound, so that a request that never ends cannot block the shutdown.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (impl->active > 0 && std::chrono::steady_clock::now() < deadline) {
        asio::steady_timer tick(ex, std::chrono::milliseconds(5));
        co_await tick.async_wait(use_tuple);
    }
}

// Includes evicted connections whose sessions have not ended yet.
size_t HttpServer::connection_count() const { return impl_->connections.size(); }

}  // namespace control

asio::awaitable<void> run_server(control::ControlService& service,
                                 std::function<void(const ServerStarted&)> on_started) {
    auto ex = co_await asio::this_coro::executor;
    auto logger = log::get("server");
    control::HttpServer server(service.web_app());
    uint16_t port = 0;
    try {
        port = server.listen(ex, service.bind_host, service.web_port);
    } catch (const std::exception& e) {
        // The port and the system's message, for the log and the desktop's error page.
        const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
        // The number comes from the system error when there is one. Other exceptions give 0.
        throw WebPortError("cannot open the web port " + service.bind_host + ":" +
                               std::to_string(service.web_port) + ": " + error_text(e),
                           system ? system->code().value() : 0);
    }
    if (service.web_port == 0) {
        // Port chosen by the system (tests): the guards follow the real one.
        service.web_port = port;
        service.web_app().set_service_port(port);
    }
    logger->info("HTTP server started on http://{}:{}", service.bind_host, service.web_port);
    co_await service.start();
    if (on_started) {
        try {
            on_started(ServerStarted{service.web_port, service.ingest_error()});
        } catch (...) {
            // The listener's own trouble: the service runs on.
        }
    }

    // Kept and thrown again at the end, since co_await is not allowed inside a catch block and the
    // clean-up has to wait.
    std::exception_ptr failure;
    try {
        for (;;) {
            asio::steady_timer idle(ex, std::chrono::seconds(3600));
            // Plain use_awaitable, so cancellation arrives as an exception and leaves the endless
            // loop. The hourly wake-up does nothing.
            co_await idle.async_wait(asio::use_awaitable);
        }
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // The clean-up must run to its end although this task was cancelled.
    co_await asio::this_coro::reset_cancellation_state();
    // Comes before server.close(), which waits for requests in flight, and an update check may be
    // one of them.
    service._cancel_update_checks();
    co_await service.stop();
    co_await server.close();
    co_await service._end_update_checks();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tv
