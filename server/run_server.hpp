#pragma once
// Running the HTTP server and the stream controller together on one loop,
// and the console entry of the server module.
//
// Threads: each runs on the calling thread, which runs (or is) the
// controller's loop. Owns: serve_console its own loop and controller; the
// others only borrow the controller. Throws: run_server and run_web_app what
// the HTTP listener throws when it cannot bind (and run_server what fails
// while it idles); the console entries nothing, they log it and return 1.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/controller/controller_config.hpp"

namespace tarvolin::controller {
class StreamController;
}  // namespace tarvolin::controller

namespace tarvolin::server {

// Serves the controller's HttpApp on its bind_host:web_port, then starts the
// controller, then idles until cancelled; the cancellation is absorbed and
// the controller and then the HTTP server are stopped, in that order. A
// listener that cannot bind throws at once and the controller is never
// started. An ingest listener that cannot start is logged by the controller
// and the HTTP server keeps serving, so the page can show it.
boost::asio::awaitable<void> run_server(controller::StreamController& controller);

// Serves the controller's HttpApp alone on the controller's io_context,
// blocking the caller until SIGINT or SIGTERM; the controller itself is not
// started (POST /api/start does that).
void run_web_app(controller::StreamController& controller);

// The ten-line box of the console modes, each line ended by '\n'.
const std::string& console_banner();

// The console server: logging to standard error at DEBUG (the access log at
// WARNING), the controller on 127.0.0.1:3000 / 1935, the banner, run_server
// until SIGINT or SIGTERM, then "\nShutting down...". `silent` switches all
// output off. Returns the process exit code (0 after an interrupt, 1 when
// the server could not be built or run).
int run_console_server(bool silent = false);

// The controller configuration of the console modes and the desktop app:
// 127.0.0.1, HTTP 3000, RTMP 1935, a 120 s buffer.
controller::ControllerConfig console_controller_config();

// The console run itself, for a caller that has set up logging already (the
// desktop app without a display): builds the controller, prints the banner
// and the shutdown line when `print`, serves until SIGINT or SIGTERM.
// Returns the exit code.
int serve_console(const controller::ControllerConfig& config, bool print);

}  // namespace tarvolin::server
