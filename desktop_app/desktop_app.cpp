// The desktop application's life: server thread, readiness wait, tray,
// window, close to tray and quit.

#include "desktop_app/desktop_app.hpp"

#include <chrono>
#include <iostream>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "common/version.hpp"
#include "desktop_app/desktop_entry.hpp"
#include "desktop_app/desktop_logger.hpp"
#include "desktop_app/instance_token.hpp"
#include "desktop_app/js_api.hpp"
#include "desktop_app/quit_signals.hpp"
#include "desktop_app/status_probe.hpp"
#include "desktop_app/tray_icon.hpp"
#include "desktop_app/tray_model.hpp"
#include "desktop_app/web_window.hpp"
#include "platform/message_box.hpp"
#include "platform/startup_entry.hpp"
#include "server/api/control_api.hpp"
#include "server/run_server.hpp"
#include "server/controller/stream_controller.hpp"

namespace tarvolin::desktop {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The control page the console server's settings serve.
std::string control_page_url() {
    const controller::ControllerConfig config = server::console_controller_config();
    return "http://" + config.bind_host + ":" + std::to_string(config.web_port);
}

std::string no_window_notice() {
#ifdef _WIN32
    return "This build has no desktop window (the platform's web-view component is not included). Running the "
           "console server: open " +
           control_page_url() + " in your browser.";
#else
    return "The desktop window is not available (no display, or WebKitGTK 4.1 is missing: install "
           "libwebkit2gtk-4.1-0 and start Tarvolin in a desktop session). Running the console server.";
#endif
}

// The text of a failure of the server's run, for the log and the message
// box: a taken or unusable HTTP port by its reason and address, without the
// library's source location (a taken port reads the same on every system).
std::string server_failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        const controller::ControllerConfig config = server::console_controller_config();
        const std::string reason =
            e.code() == asio::error::address_in_use ? std::string("Address already in use") : e.code().message();
        return reason + " (" + config.bind_host + ":" + std::to_string(config.web_port) + ")";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

const std::string& app_title() {
    static const std::string title = std::string("Tarvolin v") + APP_VERSION;
    return title;
}

// What the server thread owns; it outlives the thread's use of it.
struct DesktopApp::ServerParts {
    asio::io_context io;
    std::unique_ptr<controller::StreamController> controller;
    asio::cancellation_signal cancel;
};

DesktopApp::DesktopApp(bool start_minimized)
    : instance_token_(make_instance_token()),
      server_done_future_(server_done_.get_future().share()),
      _start_minimized(start_minimized) {
    _load_config();
}

DesktopApp::~DesktopApp() {
    if (!server_thread_.joinable()) return;
    if (server_done_future_.wait_for(0s) == std::future_status::ready) {
        server_thread_.join();
        return;
    }
    // The server has not ended in time: the entry ends the process right
    // after this; its parts stay alive for the thread that still uses them.
    server_thread_.detach();
    (void)server_.release();
}

std::pair<int, int> DesktopApp::_get_default_window_size() {
    return {DEFAULT_CLIENT_WIDTH + 16, DEFAULT_CLIENT_HEIGHT + 39};
}

int DesktopApp::run() {
    if (!web_view_available()) {
        std::cout << no_window_notice() << std::endl;
        return _run_server_only();
    }

    // Installed first: a signal during the start is handled once the loop runs.
    QuitSignals quit_signals([this] { _exit_app(); });
    server_thread_ = std::thread([this] { _run_server_async(); });
    if (!_wait_for_server_ready(10.0)) {
        if (auto error = server_failure()) {
            quit_signals.remove();  // nothing to stop now: a signal may end the message box
            platform::show_info_message("Tarvolin could not start its server.\n\n" + *error, "Tarvolin");
            return 1;
        }
    }

    _init_tray();
    _js_api = std::make_unique<JsApi>(*this);
    bool hidden = _start_minimized;
    if (hidden && !tray_shown_) {
        logger()->warn("No tray icon to bring the window back: showing it despite --minimized");
        hidden = false;
    }
    // GTK sizes a window by its content; the outer size's offsets are for Windows decorations.
    WebWindowOptions options{app_title(), control_page_url(), DEFAULT_CLIENT_WIDTH, DEFAULT_CLIENT_HEIGHT, 800, 600,
                             hidden, !kSilentMode, kInstanceHeader, instance_token_,
                             _create_tray_icon().value_or("")};
    window_ = std::make_unique<WebWindow>(
        options, [this](const std::string& method, const nlohmann::json& args) { return _js_api->call(method, args); },
        [this] { return _on_close(); });
    window_->run();
    return 0;
}

void DesktopApp::_run_server_async() {
    auto parts = std::make_unique<ServerParts>();
    ServerParts& p = *parts;
    server_ = std::move(parts);
    try {
        p.controller = std::make_unique<controller::StreamController>(p.io, server::console_controller_config());
        api::ControlApi::install(*p.controller);
        p.controller->web_app().set_reply_header(kInstanceHeader, instance_token_);
    } catch (const std::exception& e) {
        logger()->error("Server error: {}", e.what());
        server_done_.set_value(e.what());
        return;
    }
    server_loop_ = &p.io;
    std::exception_ptr failure;
    asio::co_spawn(p.io, server::run_server(*p.controller),
                   asio::bind_cancellation_slot(p.cancel.slot(), [&](std::exception_ptr e) {
                       failure = e;
                       p.io.stop();
                   }));
    p.io.run();
    std::optional<std::string> error;
    if (failure && !_is_quitting) {
        error = server_failure_text(failure);
        logger()->error("Server error: {}", *error);
    }
    server_done_.set_value(std::move(error));
}

std::optional<std::string> DesktopApp::server_failure() const {
    if (server_done_future_.wait_for(0s) != std::future_status::ready) return std::nullopt;
    return server_done_future_.get();
}

bool DesktopApp::_wait_for_server_ready(double timeout) {
    const controller::ControllerConfig config = server::console_controller_config();
    auto start = std::chrono::steady_clock::now();
    auto limit = std::chrono::duration<double>(timeout);
    while (std::chrono::steady_clock::now() - start < limit) {
        const auto port = static_cast<unsigned short>(config.web_port);
        // Only our own server knows this run's secret: another program that
        // answers on the port is not taken for it.
        auto reply = http_probe(config.bind_host, port, "/api/status", kInstanceHeader, 1s);
        if (reply && reply->status == 200 && reply->header == instance_token_) return true;
        if (server_failure()) return false;  // ours will not answer: no need to wait out the time
        std::this_thread::sleep_for(100ms);
    }
    logger()->warn("Server did not become ready within {} seconds", timeout);
    return false;
}

std::optional<std::string> DesktopApp::_get_icon_path() {
    // The icon files live with the pages, so the page folder stands for the
    // program folder's parent; the packaged build first looks beside itself.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path exe_dir;
    try {
        exe_dir = platform::current_executable().parent_path();
    } catch (const std::exception&) {
        // Left out of the search; the page folder still is.
    }
    std::vector<fs::path> folders = icon_search_folders(kSilentMode, exe_dir, exe_dir, fs::current_path(ec));
    try {
        folders.back() = api::get_static_dir();
    } catch (const std::exception&) {
        folders.pop_back();
    }
    return find_icon_file(folders);
}

std::optional<std::string> DesktopApp::_create_tray_icon() { return tray_image_file(_get_icon_path()); }

void DesktopApp::_init_tray() {
    if (!tray_available()) {
        logger()->warn("Tray icon library not available; the tray icon is disabled");
        return;
    }
    auto image = _create_tray_icon();
    if (!image) {
        logger()->warn("Could not create tray icon image");
        return;
    }
    tray_icon_ = TrayIcon::create(*image, app_title(),
                                  build_tray_menu([this] { _on_show_window(); }, [this] { _exit_app(); }));
    // The icon registers itself should a notification area appear later.
    tray_shown_ = tray_host_present();
    if (!tray_shown_)
        logger()->warn("No notification area in this session (no StatusNotifier host): the tray icon is not shown");
}

bool DesktopApp::_on_close() {
    if (_is_quitting) return true;
    if (!window_) return false;
    // Hidden without an icon to bring it back, the window would be out of
    // reach while the stream goes on: it is only minimized then. Asked at each
    // close, since a notification area may come or go during the run.
    if (tray_icon_ && tray_host_present()) window_->hide();
    else window_->minimize();
    return false;
}

void DesktopApp::_on_show_window() {
    if (window_) {
        window_->show();
        window_->restore();
    }
}

void DesktopApp::_exit_app() {
    _is_quitting = true;
    if (tray_icon_) tray_icon_->stop();
    if (window_) window_->destroy();
    asio::io_context* loop = server_loop_.load();
    if (loop == nullptr) return;
    // Cancelling the run makes it stop the controller, then the HTTP server,
    // and end; the server thread's loop then runs out of work.
    asio::post(*loop, [this] { server_->cancel.emit(asio::cancellation_type::terminal); });
}

bool DesktopApp::wait_for_server_shutdown(std::chrono::milliseconds timeout) {
    if (!server_thread_.joinable()) return true;
    if (server_done_future_.wait_for(timeout) != std::future_status::ready) return false;
    server_thread_.join();
    return true;
}

int DesktopApp::_run_server_only() {
    return server::serve_console(server::console_controller_config(), /*print=*/true);
}

}  // namespace tarvolin::desktop
