// GET /api/status: the controller's snapshot fed to the status report.

#include "server/api/control_api.hpp"
#include "server/controller/status_report.hpp"
#include "server/controller/stream_controller.hpp"

namespace tarvolin::api {

using Json = nlohmann::ordered_json;

Json ControlApi::status_snapshot() {
    controller::ForwardInterval interval = controller_.forward_interval();
    Json reply = controller::build_status_report(controller_.status_inputs(), interval.last_forward_counters,
                                                 interval.forward_gap_total);
    controller_.set_forward_interval(interval);
    return reply;
}

boost::asio::awaitable<http::HttpResponse> ControlApi::_api_status(const http::HttpRequest&) {
    co_return http::HttpResponse::json(status_snapshot());
}

}  // namespace tarvolin::api
