#pragma once
// The desktop application: the server on a thread of its own, the control
// page in a native window with its script bridge, the tray icon, close to
// tray and quit, start with the system. Without a display it runs the
// console server instead.
//
// DesktopApp is built and run on the main thread, which becomes the GTK main
// thread; it owns the server thread (with its loop and controller), the
// window, the tray icon and the script bridge. A server that cannot start
// is shown in a message box and ends run() with exit code 1.
// Throws: the constructor std::runtime_error when the system's random source
// fails (the instance token); run() std::system_error when the server thread
// cannot start. Other failures are logged or shown, never thrown.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "server/settings/settings_file.hpp"

namespace boost::asio {
class io_context;
}

namespace tarvolin::desktop {

class JsApi;
class TrayIcon;
class WebWindow;

inline constexpr int DEFAULT_CLIENT_WIDTH = 1260;
inline constexpr int DEFAULT_CLIENT_HEIGHT = 760;
// "Tarvolin v" + APP_VERSION.
const std::string& app_title();

class DesktopApp {
public:
    static constexpr const char* CONFIG_FILE = settings::SETTINGS_FILE;

    explicit DesktopApp(bool start_minimized = false);
    ~DesktopApp();
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    // The application's life on the main thread. Returns the exit code: 0
    // after a quit, non-zero when the server could not start.
    int run();

    // Start with the system and the desktop's settings key.
    std::filesystem::path _get_config_path();
    void _load_config();
    void _save_config(bool enabled);
    void set_startup_enabled(bool enabled);
    bool _check_startup_shortcut_exists();
    // The existence test, logging `failure_text` + the error and giving false on failure.
    static bool startup_entry_exists_or_log(const char* failure_text);
    void _configure_startup(bool enabled);

    // Tray.
    std::optional<std::string> _get_icon_path();
    std::optional<std::string> _create_tray_icon();
    void _init_tray();

    // Window and life cycle.
    void _on_show_window();
    void _exit_app();
    bool _on_close();
    static std::pair<int, int> _get_default_window_size();
    bool _wait_for_server_ready(double timeout = 10.0);

    // Waits (bounded) until the server thread has stopped the controller and
    // ended; true when it has. Called once the window loop has returned.
    bool wait_for_server_shutdown(std::chrono::milliseconds timeout);

private:
    struct ServerParts;

    void _run_server_async();
    int _run_server_only();
    // The server thread's error, once it has ended with one.
    std::optional<std::string> server_failure() const;
    // Removes the start-up entry, logging the outcome.
    void remove_startup_entry_logged();

    // Carried by every reply of our server; the readiness wait and the
    // script bridge accept only replies and pages that carry it.
    const std::string instance_token_;
    std::unique_ptr<ServerParts> server_;
    std::atomic<boost::asio::io_context*> server_loop_{nullptr};
    // Set and read on the GTK main thread only: the close, tray and page
    // callbacks all run there.
    std::unique_ptr<WebWindow> window_;
    std::unique_ptr<TrayIcon> tray_icon_;
    // An icon exists and the session has a notification area to show it.
    bool tray_shown_ = false;
    std::thread server_thread_;
    // Set when the server thread ends: the error text when the server could
    // not start or failed, nullopt when it ended after a quit.
    std::promise<std::optional<std::string>> server_done_;
    std::shared_future<std::optional<std::string>> server_done_future_;
    std::atomic<bool> _is_quitting{false};
    // Calls that change the key and the entry run one at a time.
    std::mutex startup_mutex_;
    bool _start_minimized = false;
    std::unique_ptr<JsApi> _js_api;
};

}  // namespace tarvolin::desktop
