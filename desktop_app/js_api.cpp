/*
 * Translates calls that arrive as a method name and JSON arguments into calls on the application.
 * Failures leave as exceptions, and a null result means that there is no value to return.
 */
#include "desktop_app/js_api.hpp"

#include <stdexcept>

#include "desktop_app/desktop_app.hpp"

namespace tarvolin::desktop {

// Reports the entry itself rather than the settings key, so an entry deleted by hand shows as off.
bool JsApi::get_startup_enabled() { return DesktopApp::startup_entry_exists_or_log("Startup check failed: "); }

void JsApi::set_startup_enabled(bool enabled) { _app.set_startup_enabled(enabled); }

void JsApi::request_quit() { _app._exit_app(); }

nlohmann::json JsApi::call(const std::string& method, const nlohmann::json& args) {
    if (method == "get_startup_enabled") return get_startup_enabled();
    if (method == "set_startup_enabled") {
        // Strict on purpose: [true] passes, while [1], [] and [true, false] throw before anything
        // changes.
        if (!args.is_array() || args.size() != 1 || !args[0].is_boolean())
            throw std::invalid_argument("set_startup_enabled takes one boolean");
        set_startup_enabled(args[0].get<bool>());
        return nullptr;
    }
    if (method == "request_quit") {
        request_quit();
        return nullptr;
    }
    throw std::invalid_argument("unknown bridge call");
}

}  // namespace tarvolin::desktop
