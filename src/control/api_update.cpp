// GET /api/check_update: asks the update manifest whether a newer version is published. The
// request blocks for up to the updater's time-outs, so it runs on a worker thread while the loop
// keeps serving ingest, relays and other requests.
#include <memory>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "common/async.h"
#include "control/control_service.h"
#include "update/updater.h"

namespace tv {

boost::asio::awaitable<control::ApiReply> control::ControlService::_api_check_update() {
    if (!_update_check_pool) _update_check_pool = std::make_unique<boost::asio::thread_pool>(1);
    // The worker gets its inputs behind one pointer, and the job is a named local: g++ 12
    // relocates a capturing lambda temporary inside a co_await expression bitwise.
    struct Check {
        std::string url;
        std::string current;
        update::RequestOptions options;
    };
    auto check = std::make_shared<Check>();
    check->url = _manifest_url;
    check->current = _version;
    check->options.ca_file = _manifest_ca_file;
    check->options.cancel = &_update_checks_cancelled;  // the worker is joined before this object goes
    auto job = [check] { return update::check_for_update(check->url, check->current, update::TIMEOUT, check->options); };
    std::optional<update::UpdateInfo> info = co_await run_blocking(*_update_check_pool, std::move(job));
    if (!info) co_return ApiReply{200, ordered_json{{"update_available", false}}};
    announce(std::make_shared<const PendingUpdate>(PendingUpdate{info->version, info->release_notes, false}));
    co_return ApiReply{200, ordered_json{{"update_available", true},
                                         {"version", info->version},
                                         {"release_notes", info->release_notes}}};
}

void control::ControlService::_cancel_update_checks() { _update_checks_cancelled = true; }

boost::asio::awaitable<void> control::ControlService::_end_update_checks() {
    if (!_update_check_pool) co_return;
    _update_checks_cancelled = true;
    std::shared_ptr<boost::asio::thread_pool> pool(std::move(_update_check_pool));
    auto join = [pool] { pool->join(); };
    co_await run_blocking(*_settings_pool, std::move(join));
    _update_checks_cancelled = false;
}

}  // namespace tv
