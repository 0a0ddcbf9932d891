#pragma once
// The settings routes of the control API: forwarding target and keys
// (/api/twitch_server, /api/stream_key, /api/forward_target,
// /api/stream_keys), overlay settings and onboarding state. Handlers read the
// controller's settings, set them and save the settings file; stream keys
// leave them only in masked form.
//
// Handlers run on the controller's loop thread (the file work of a save on
// its worker thread); SettingsApi holds only the controller. Failures are
// answered as JSON replies; _write_settings throws a failed save on.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/http/http_app.hpp"

namespace tarvolin::controller {
class StreamController;
struct ControllerSettings;
}  // namespace tarvolin::controller

namespace tarvolin::api {

class SettingsApi {
public:
    explicit SettingsApi(controller::StreamController& controller) : c_(&controller) {}

    // Registers the twelve routes in the route-table order (forwarding pairs,
    // then overlay, then onboarding). The handlers keep only the controller.
    void add_routes(http::HttpApp& app) const;

    // Saves the seven server keys (stream keys protected) into the settings
    // file, keeping every other key. The values are taken at the call; the
    // file work (key protection, write, fsync) runs on the controller's
    // worker thread so the loop keeps serving meanwhile, and saves land in
    // call order. Logs "Server config saved to {path}" or "Failed to save
    // server config: {e}"; a failure is thrown on as well, so the handler
    // that saved answers it.
    boost::asio::awaitable<void> _write_settings() const;

    // Saves after a handler changed the settings from `before` to `changed`.
    // When the save fails the change is undone (unless a later change has
    // replaced it meanwhile, whose own save then decides), so the failure
    // reply and the state agree; the failure is thrown on.
    boost::asio::awaitable<void> save_or_undo(const controller::ControllerSettings& before,
                                              const controller::ControllerSettings& changed) const;

    http::HttpResponse _api_ingest_get(const http::HttpRequest& request) const;
    boost::asio::awaitable<http::HttpResponse> _api_ingest_set(const http::HttpRequest& request) const;
    http::HttpResponse _api_key_get(const http::HttpRequest& request) const;
    boost::asio::awaitable<http::HttpResponse> _api_key_set(const http::HttpRequest& request) const;
    http::HttpResponse _api_forward_target_get(const http::HttpRequest& request) const;
    boost::asio::awaitable<http::HttpResponse> _api_forward_target_set(const http::HttpRequest& request) const;
    http::HttpResponse _api_stream_keys_get(const http::HttpRequest& request) const;
    boost::asio::awaitable<http::HttpResponse> _api_stream_keys_set(const http::HttpRequest& request) const;
    http::HttpResponse _api_widget_get(const http::HttpRequest& request) const;
    boost::asio::awaitable<http::HttpResponse> _api_widget_set(const http::HttpRequest& request) const;
    http::HttpResponse _api_onboarding_get(const http::HttpRequest& request) const;
    boost::asio::awaitable<http::HttpResponse> _api_onboarding_set(const http::HttpRequest& request) const;

private:
    controller::StreamController* c_;
};

}  // namespace tarvolin::api
