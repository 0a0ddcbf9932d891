// The route table, the CORS rule and the page handlers.

#include "server/api/control_api.hpp"

#include <fmt/format.h>

#include "server/api/settings_api.hpp"
#include "server/controller/status_report.hpp"
#include "server/controller/stream_controller.hpp"


namespace tarvolin::api {

namespace {

template <auto Method>
http::HttpHandler bind(ControlApi api) {
    return [api](const http::HttpRequest& request) mutable { return (api.*Method)(request); };
}

}  // namespace

void ControlApi::install(controller::StreamController& controller) {
    ControlApi api(controller);
    api._init_routes();
    api._init_cors();
}

void ControlApi::_init_routes() {
    http::HttpApp& app = controller_.web_app();
    app.add_post("/api/set_delay", bind<&ControlApi::_api_delay_set>(*this));
    app.add_post("/api/start", bind<&ControlApi::_api_start>(*this));
    app.add_post("/api/stop", bind<&ControlApi::_api_stop>(*this));
    app.add_get("/api/status", bind<&ControlApi::_api_status>(*this));
    app.add_post("/api/skip_to_live", bind<&ControlApi::_api_skip>(*this));
    SettingsApi(controller_).add_routes(app);
    const std::filesystem::path static_dir = get_static_dir();
    app.add_get("/", bind<&ControlApi::_serve_index>(*this));
    app.add_get("/stream", bind<&ControlApi::_serve_widget>(*this));
    app.add_get("/dock", bind<&ControlApi::_serve_dock>(*this));
    app.add_static("/", static_dir);
}

void ControlApi::_init_cors() {
    http::HttpApp& app = controller_.web_app();
    app.setup_cors({fmt::format("http://{}:{}", controller_.bind_host, controller_.web_port), true});
    const std::size_t count = app.routes().size();
    for (std::size_t i = 0; i < count; ++i) app.add_cors(i);
}

boost::asio::awaitable<http::HttpResponse> ControlApi::_serve_index(const http::HttpRequest&) {
    co_return http::HttpResponse::file_at(get_static_dir() / "index.html");
}

boost::asio::awaitable<http::HttpResponse> ControlApi::_serve_widget(const http::HttpRequest&) {
    co_return http::HttpResponse::file_at(get_static_dir() / "obs.html");
}

boost::asio::awaitable<http::HttpResponse> ControlApi::_serve_dock(const http::HttpRequest&) {
    co_return http::HttpResponse::file_at(get_static_dir() / "dock.html");
}

double ControlApi::_pct(std::int64_t numer, std::int64_t denom) {
    return controller::percent_one_decimal(numer, denom);
}

}  // namespace tarvolin::api
