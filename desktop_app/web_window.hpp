#pragma once
// The native window that shows the control page (GTK 3 + WebKitGTK on Linux).
// Created and run on the main thread; show/restore/hide/destroy may be called
// from any thread and are carried to it. Page scripts reach the application
// through `window.tarvolin`, answered only for pages of the app's own origin
// whose own reply carried the app's proof header. A WebWindow owns its GTK
// window and web view; what the bridge handler throws fails the page's
// Promise and goes no further. It throws nothing of its own.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvolin::desktop {

struct WebWindowOptions {
    std::string title;
    std::string url;     // the control page; its origin is the only trusted one
    int width = 0;       // content size
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool hidden = false;
    bool developer_tools = false;
    // The reply header and value that prove a page came from the app's own server.
    std::string proof_header;
    std::string proof_value;
    std::string icon_file;  // the window's own icon; empty for none
};

// method name and JSON arguments -> JSON result; throws std::exception to
// make the page's Promise fail with its text. Runs on the main thread.
using BridgeHandler = std::function<nlohmann::json(const std::string& method, const nlohmann::json& args)>;
// Called when the user closes the window: true lets it close.
using CloseHandler = std::function<bool()>;

// True when the window can be shown here: a web-view build and a display
// that GTK could open. Initialises GTK on the first call (main thread).
bool web_view_available();

class WebWindow {
public:
    WebWindow(WebWindowOptions options, BridgeHandler bridge, CloseHandler on_close);
    ~WebWindow();
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    // Runs the main loop until the window is destroyed.
    void run();

    void show();
    void restore();
    void hide();
    void minimize();
    void destroy();

    // Same scheme, host and port as the control page.
    static bool same_origin(const std::string& url, const std::string& base);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarvolin::desktop
