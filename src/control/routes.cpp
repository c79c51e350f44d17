// The route table of the control service and its cross-origin layer.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "control/api_util.h"
#include "control/control_service.h"
#include "control/page_folder.h"
#include "control/web_app.h"

namespace tv::control {

using Reply = ApiReply;

namespace {

// Wraps a finished reply as an awaitable, the form a handler returns. The response is taken by
// value, so it lives in the coroutine and not in the caller's frame.
boost::asio::awaitable<HttpResponse> ready(HttpResponse response) { co_return response; }

// Turns the API reply into an HTTP response once it is there. The awaitable is moved in, so this
// coroutine owns it while it waits.
boost::asio::awaitable<HttpResponse> awaited(boost::asio::awaitable<Reply> reply) {
    Reply r = co_await std::move(reply);
    co_return HttpResponse::json(r.body, r.status);
}

// The handler runs when the route is called, so its failures reach the application's guard.
Handler read_route(ControlService* c, Reply (ControlService::*fn)()) {
    // Holds the service by plain pointer: the service owns the application that keeps the handler.
    return [c, fn](const HttpRequest&) {
        Reply r = (c->*fn)();
        return ready(HttpResponse::json(r.body, r.status));
    };
}

// A body nested too deep (or cut by a NUL byte) never reaches the handler, nor the JSON reader.
std::optional<HttpResponse> refused(const HttpRequest& request) {
    // An empty result means the body may pass. Otherwise the reason becomes the text of a 400
    // reply.
    auto why = body_refusal(request.body);
    if (!why) return std::nullopt;
    Reply r = failure(400, *why);
    return HttpResponse::json(r.body, r.status);
}

// For handlers that answer at once: the body is read by reference and the result is complete
// before the awaitable is returned.
Handler body_route(ControlService* c, Reply (ControlService::*fn)(const std::string&)) {
    return [c, fn](const HttpRequest& request) {
        if (auto r = refused(request)) return ready(std::move(*r));
        Reply r = (c->*fn)(request.body);
        return ready(HttpResponse::json(r.body, r.status));
    };
}

// A handler that waits (for the settings file): the body is handed over by value.
Handler async_body_route(ControlService* c, boost::asio::awaitable<Reply> (ControlService::*fn)(std::string)) {
    return [c, fn](const HttpRequest& request) {
        if (auto r = refused(request)) return ready(std::move(*r));
        // The body is copied into the handler's string parameter, so the handler does not depend
        // on the request after its first suspension.
        return awaited((c->*fn)(request.body));
    };
}

// For handlers that wait but take no input; the request body is not looked at.
Handler async_route(ControlService* c, boost::asio::awaitable<Reply> (ControlService::*fn)()) {
    return [c, fn](const HttpRequest&) { return awaited((c->*fn)()); };
}

Handler page_route(ControlService* c, std::string (ControlService::*fn)() const) {
    // The path is worked out at each request. Whether the file exists shows only when the server
    // opens it, and a missing one becomes a 404 there.
    return [c, fn](const HttpRequest&) { return ready(HttpResponse::file_reply((c->*fn)())); };
}

}  // namespace

// Fills the application with the API routes, the three pages and the static folder. It must run
// before _init_cors(), which covers only the routes it finds in the table.
void ControlService::_init_routes() {
    // An application that already exists is kept, so references to it stay valid.
    if (!_web_app) _web_app = std::make_unique<WebApp>();
    auto& app = *_web_app;
    // With web_port 0 the real port is not known yet, and run_server sets it again after binding.
    app.set_service_port(web_port);
    app.add_route("POST", "/api/set_delay", "_api_delay_set", body_route(this, &ControlService::_api_delay_set));
    app.add_route("POST", "/api/start", "_api_start", async_route(this, &ControlService::_api_start));
    app.add_route("POST", "/api/stop", "_api_stop", async_route(this, &ControlService::_api_stop));
    app.add_route("GET", "/api/status", "_api_status", read_route(this, &ControlService::_api_status));
    app.add_route("POST", "/api/skip_to_live", "_api_skip", [this](const HttpRequest&) {
        Reply r = _api_skip();
        return ready(HttpResponse::json(r.body, r.status));
    });
    app.add_route("GET", "/api/twitch_server", "_api_ingest_get", read_route(this, &ControlService::_api_ingest_get));
    app.add_route("POST", "/api/twitch_server", "_api_ingest_set",
                  async_body_route(this, &ControlService::_api_ingest_set));
    app.add_route("GET", "/api/stream_key", "_api_key_get", read_route(this, &ControlService::_api_key_get));
    app.add_route("POST", "/api/stream_key", "_api_key_set", body_route(this, &ControlService::_api_key_set));
    app.add_route("GET", "/api/forward_target", "_api_forward_target_get",
                  read_route(this, &ControlService::_api_forward_target_get));
    app.add_route("POST", "/api/forward_target", "_api_forward_target_set",
                  async_body_route(this, &ControlService::_api_forward_target_set));
    app.add_route("GET", "/api/stream_keys", "_api_stream_keys_get",
                  read_route(this, &ControlService::_api_stream_keys_get));
    app.add_route("POST", "/api/stream_keys", "_api_stream_keys_set",
                  async_body_route(this, &ControlService::_api_stream_keys_set));
    app.add_route("GET", "/api/overlay_settings", "_api_widget_get", read_route(this, &ControlService::_api_widget_get));
    app.add_route("POST", "/api/overlay_settings", "_api_widget_set",
                  async_body_route(this, &ControlService::_api_widget_set));
    app.add_route("GET", "/api/check_update", "_api_check_update",
                  async_route(this, &ControlService::_api_check_update));
    app.guard_read_route("/api/check_update");
    app.add_route("GET", "/api/onboarding", "_api_onboarding_get",
                  read_route(this, &ControlService::_api_onboarding_get));
    app.add_route("POST", "/api/onboarding", "_api_onboarding_set",
                  async_body_route(this, &ControlService::_api_onboarding_set));

    // Fixes the static folder at this point, while the page routes below ask _page_folder() again
    // each time.
    _static_dir = _page_folder();
    app.add_route("GET", "/", "_serve_index", page_route(this, &ControlService::_serve_index));
    // The address differs from the file name: /stream gives obs.html, and /dock below gives
    // dock.html.
    app.add_route("GET", "/stream", "_serve_widget", page_route(this, &ControlService::_serve_widget));
    app.add_route("GET", "/dock", "_serve_dock", page_route(this, &ControlService::_serve_dock));
    app.add_static("/", _static_dir);
}

// Adds the cross-origin layer to each route registered so far. It needs the application made by
// _init_routes(), and a route added later is not covered by this pass.
void ControlService::_init_cors() {
    auto& app = *_web_app;
    app.enable_cors();
    // A copy, so the walk stays valid even if cors_add() changes the application's route table.
    const auto snapshot = app.routes();
    for (const auto& route : snapshot) app.cors_add(route);
}

std::string ControlService::_page_folder() const {
    // A configured folder wins without a check for its pages; the search runs only when none is
    // set.
    return config_.web_dir.empty() ? get_static_dir() : config_.web_dir;
}

std::string ControlService::_serve_index() const { return _page_folder() + "/index.html"; }
std::string ControlService::_serve_widget() const { return _page_folder() + "/obs.html"; }
std::string ControlService::_serve_dock() const { return _page_folder() + "/dock.html"; }

}  // namespace tv::control
