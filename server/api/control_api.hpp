#pragma once
// The control API: the route table of the local HTTP server, its CORS rule,
// the page handlers and the stream-control and status handlers. ControlApi
// reads the controller's snapshot and calls its public controls; it holds no
// state of its own beyond the controller it serves.
//
// Installed and run on the controller's loop thread. install() throws when
// the page folder cannot be found (std::runtime_error); handlers answer
// their failures as JSON replies.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/http/http_app.hpp"

namespace tarvolin::controller {
class StreamController;
}  // namespace tarvolin::controller

namespace tarvolin::api {

// The API's refusal: {"success": false, "error": error} with that status.
http::HttpResponse failure_reply(int status, const std::string& error);

// The folder of the page files (index.html, obs.html, dock.html, ...): beside
// the executable for an installed build (<bin>/web, or the executable's own
// folder), else the source tree's web/ folder. Throws std::runtime_error when
// no candidate holds an index.html.
std::filesystem::path get_static_dir();

// The search of get_static_dir over explicit places, first match wins.
struct StaticDirPlaces {
    std::filesystem::path executable_dir;
    std::filesystem::path working_dir;
    std::filesystem::path source_web_dir;  // the fallback
    bool packaged = false;                 // also try the working folder and the executable's parent
};
std::filesystem::path find_static_dir(const StaticDirPlaces& places);

class ControlApi {
public:
    explicit ControlApi(controller::StreamController& controller) : controller_(controller) {}

    // Fills the controller's HttpApp: the route table, then CORS for all of it.
    static void install(controller::StreamController& controller);

    void _init_routes();
    void _init_cors();

    // Pages.
    boost::asio::awaitable<http::HttpResponse> _serve_index(const http::HttpRequest& request);
    boost::asio::awaitable<http::HttpResponse> _serve_widget(const http::HttpRequest& request);
    boost::asio::awaitable<http::HttpResponse> _serve_dock(const http::HttpRequest& request);

    // Stream control.
    boost::asio::awaitable<http::HttpResponse> _api_delay_set(const http::HttpRequest& request);
    boost::asio::awaitable<http::HttpResponse> _api_start(const http::HttpRequest& request);
    boost::asio::awaitable<http::HttpResponse> _api_stop(const http::HttpRequest& request);
    boost::asio::awaitable<http::HttpResponse> _api_skip(const http::HttpRequest& request);

    // Status report.
    boost::asio::awaitable<http::HttpResponse> _api_status(const http::HttpRequest& request);
    nlohmann::ordered_json status_snapshot();

    // Percentage with one decimal, exact ties to even; 0.0 for denom <= 0.
    static double _pct(std::int64_t numer, std::int64_t denom);

    // The milliseconds of a delay_ms value: negative clamps to 0 and a
    // fraction is cut toward zero; nullopt when it is not a number or has no
    // 64-bit integer reading (NaN, infinite, too large).
    static std::optional<std::int64_t> delay_from_json(const nlohmann::ordered_json& value);

private:
    controller::StreamController& controller_;
};

}  // namespace tarvolin::api
