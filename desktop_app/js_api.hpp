#pragma once
// The object behind the page's `window.tarvolin`. Called on the GTK main
// thread by the window's script bridge; it holds only the application it
// serves. call() throws std::invalid_argument for an unknown method or bad
// arguments, which fails the page's Promise.

#include <nlohmann/json.hpp>
#include <string>

namespace tarvolin::desktop {

class DesktopApp;

class JsApi {
public:
    explicit JsApi(DesktopApp& app) : _app(app) {}

    bool get_startup_enabled();
    void set_startup_enabled(bool enabled);
    void request_quit();

    // Dispatches one bridge call by name; throws for an unknown method or bad arguments.
    nlohmann::json call(const std::string& method, const nlohmann::json& args);

private:
    DesktopApp& _app;
};

}  // namespace tarvolin::desktop
