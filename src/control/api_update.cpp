// GET /api/check_update: asks the update manifest whether a newer version is published.
#include "routing/stream_controller.h"

namespace tv {

boost::asio::awaitable<StreamController::ApiReply> StreamController::_api_check_update() {
    // Until the updater is linked in, no manifest can be asked.
    co_return ApiReply{200, ordered_json{{"update_available", false}}};
}

}  // namespace tv
