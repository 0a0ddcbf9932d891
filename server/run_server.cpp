#include "server/run_server.hpp"

#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/logging.hpp"
#include "platform/console.hpp"
#include "server/api/control_api.hpp"
#include "server/http/http_app.hpp"
#include "server/controller/stream_controller.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::server {

namespace asio = boost::asio;

asio::awaitable<void> run_server(controller::StreamController& controller) {
    http::HttpApp& app = controller.web_app();
    co_await app.start(controller.bind_host, static_cast<unsigned short>(controller.web_port));
    logging::get("server")->info("HTTP server started on http://{}:{}", controller.bind_host, controller.web_port);

    bool cancelled = false;
    try {
        co_await controller.start();
    } catch (...) {
        // A failed ingest start is already logged by the controller ("RTMP
        // server error: ..."); the HTTP side stays up and /api/start can try
        // again.
        cancelled = controller::is_cancellation(std::current_exception());
    }

    std::exception_ptr failure;
    if (!cancelled) {
        try {
            asio::steady_timer idle(co_await asio::this_coro::executor);
            for (;;) {
                idle.expires_after(std::chrono::hours(1));
                co_await idle.async_wait(asio::use_awaitable);
            }
        } catch (...) {
            if (!controller::is_cancellation(std::current_exception())) failure = std::current_exception();
        }
    }

    // The clean-up must run to the end even though the run was cancelled.
    co_await asio::this_coro::reset_cancellation_state();
    co_await controller.stop();
    co_await app.stop();
    logging::get("server")->debug("HTTP server stopped");
    if (failure) std::rethrow_exception(failure);
}

void run_web_app(controller::StreamController& controller) {
    asio::io_context& io = controller.io_context();
    http::HttpApp& app = controller.web_app();
    asio::signal_set signals(io, SIGINT, SIGTERM);
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await app.start(controller.bind_host, static_cast<unsigned short>(controller.web_port));
            logging::get("server")->info("Serving on http://{}:{} (press Ctrl+C to stop)", controller.bind_host,
                                         controller.web_port);
            co_await signals.async_wait(asio::use_awaitable);
            co_await app.stop();
        },
        [&](std::exception_ptr error) { failure = error; });
    io.run();
    io.restart();
    if (failure) std::rethrow_exception(failure);
}

const std::string& console_banner() {
    static const std::string banner =
        "\n"
        "╔══════════════════════════════════════════════════════════════╗\n"
        "║                    Tarvolin Server                           ║\n"
        "╠══════════════════════════════════════════════════════════════╣\n"
        "║  HTTP Server:  http://127.0.0.1:3000                         ║\n"
        "║  RTMP Server:  rtmp://127.0.0.1:1935/live                    ║\n"
        "║                                                              ║\n"
        "║  Open http://127.0.0.1:3000 in your browser                  ║\n"
        "║  Configure OBS to stream to: rtmp://127.0.0.1:1935/live      ║\n"
        "╚══════════════════════════════════════════════════════════════╝\n";
    return banner;
}

int run_console_server(bool silent) {
    if (silent) {
        logging::disable_all();
    } else {
        logging::enable_console();
        logging::set_level(spdlog::level::debug);
        logging::set_logger_level(http::kHttpAccessLogger, spdlog::level::warn);
    }
    return serve_console(console_controller_config(), !silent);
}

controller::ControllerConfig console_controller_config() {
    controller::ControllerConfig config;
    config.bind_host = "127.0.0.1";
    config.web_port = 3000;
    config.ingest_port = 1935;
    config.buffer_seconds = 120.0;
    return config;
}

int serve_console(const controller::ControllerConfig& config, bool print) {
    auto log = logging::get("server");
    asio::io_context io;
    std::unique_ptr<controller::StreamController> controller;
    try {
        controller = std::make_unique<controller::StreamController>(io, config);
        api::ControlApi::install(*controller);
    } catch (const std::exception& e) {
        log->critical("Cannot build the server: {}", e.what());
        return 1;
    }
    platform::use_utf8_console();
    if (print) std::cout << console_banner() << std::flush;

    asio::cancellation_signal cancel;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    bool interrupted = false;
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        interrupted = true;
        cancel.emit(asio::cancellation_type::terminal);
    });
    std::exception_ptr failure;
    asio::co_spawn(io, run_server(*controller),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                       failure = error;
                       signals.cancel();
                   }));
    io.run();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            log->critical("Server failed: {}", e.what());
        }
        return 1;
    }
    controller.reset();
    if (interrupted && print) std::cout << "\nShutting down...\n" << std::flush;
    return 0;
}

}  // namespace tarvolin::server
