// Construction, start and stop of the controller.

#include "server/controller/stream_controller.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "common/version.hpp"
#include "rtmp_server/ingest/ingest_server.hpp"
#include "server/http/http_app.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::controller {

StreamController::StreamController(asio::io_context& io, ControllerConfig config, ControllerSeams seams)
    : io_(io),
      clock_(seams.clock ? *seams.clock : system_clock()),
      seams_(std::move(seams)),
      bind_host(config.bind_host),
      web_port(config.web_port),
      buffer_seconds(config.buffer_seconds),
      default_ingest_host_(config.default_ingest_host),
      multistream_domain_suffix_(config.multistream_domain_suffix),
      relay_tools_{.io = io_,
                   .clock = clock_,
                   .relay_factory = seams_.relay_factory ? std::move(seams_.relay_factory) : relay_forwarder_factory(seams_.sleep, &clock_),
                   .sleep = std::move(seams_.sleep),
                   .retry_longest_seconds = config.relay_retry_seconds},
      relay_side_(std::make_unique<RelaySide>(*this)) {
    set_settings(ControllerSettings::from_json(settings::_read_settings()));
    _stream_key = config.stream_key.value_or("");
    build_ingest_server(config);
    _web_app = std::make_unique<http::HttpApp>();
    _version = APP_VERSION;
}

StreamController::~StreamController() {
    // Frames still queued on the loop find the controller gone.
    alive_.reset();
    if (live_tasks_ > 0) controller_log()->error("Controller destroyed with {} tasks still running", live_tasks_);
}

void StreamController::spawn_task(asio::awaitable<void> body, std::shared_ptr<RelayJob> job) {
    ++live_tasks_;
    auto slot = job ? job->cancellation_slot() : asio::cancellation_slot();
    auto done = [this, job, alive = std::weak_ptr<int>(alive_)](std::exception_ptr error) {
        if (!alive.lock()) return;
        --live_tasks_;
        if (error && !is_cancellation(error)) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                controller_log()->error("Error in controller task: {}", e.what());
            } catch (...) {
                controller_log()->error("Error in controller task: unknown error");
            }
        }
    };
    asio::co_spawn(io_, std::move(body), asio::bind_cancellation_slot(slot, std::move(done)));
}

asio::awaitable<void> StreamController::start() {
    if (_running) co_return;
    _running = true;
    _event_loop = &io_;
    controller_log()->info("Starting Tarvolin server on http://{}:{}", bind_host, web_port);
    co_await _run_rtmp_server();
}

asio::awaitable<void> StreamController::_run_rtmp_server() {
    std::string failure;
    try {
        co_await _ingest_server->start();
        ingest_failure_.reset();
        co_return;
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        // The reason and the address, without the library's source location.
        // A taken port reads the same on every system (Windows' own text differs).
        const std::string reason =
            e.code() == asio::error::address_in_use ? std::string("Address already in use") : e.code().message();
        failure = reason + " (" + bind_host + ":" + std::to_string(_ingest_server->config().bind_port) + ")";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    controller_log()->error("RTMP server error: {}", failure);
    ingest_failure_ = failure;
    _running = false;
    throw std::runtime_error(failure);
}

asio::awaitable<void> StreamController::stop() {
    _running = false;
    cut_all_drains();
    co_await _ingest_server->stop();
    std::vector<std::string> streams;
    for (const auto& [stream_id, state] : streams_) streams.push_back(stream_id);
    for (const auto& stream_id : streams) {
        if (StreamRelay* relay = relay_of(stream_id)) relay->cancel_job();
    }
    for (const auto& stream_id : streams) co_await stop_buffer(stream_id);
    // A copy: departures that run while a disconnect is awaited drop links
    // (and disconnect them themselves). Each link leaves its relay before it
    // is disconnected here, so a departure does not disconnect it again.
    for (const auto& [stream_id, link] : relays_in_entry_order()) {
        StreamRelay* relay = relay_of(stream_id);
        if (!relay || relay->link() != link) continue;
        relay->drop();
        co_await link->disconnect();
    }
    co_await await_tasks_done();
    controller_log()->info("Tarvolin server stopped");
}

// Cancelled openings and rebuilds, and send queues whose relay was closed,
// end within a few loop turns; `stop` returns only after them.
asio::awaitable<void> StreamController::await_tasks_done() {
    using namespace std::chrono_literals;
    asio::steady_timer timer(io_);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (live_tasks_ > 0 && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (live_tasks_ > 0) controller_log()->warn("Stopping with {} relay tasks still running", live_tasks_);
}

ControllerSettings StreamController::settings() const {
    return {_ingest_host_setting, _use_custom_rtmp,  _custom_rtmp_server, _custom_stream_key,
            _custom_stream_keys,  _widget_settings, _twitter_prompt_seen};
}

void StreamController::set_settings(const ControllerSettings& settings) {
    _ingest_host_setting = settings.twitch_server;
    _use_custom_rtmp = settings.use_custom_rtmp;
    _custom_rtmp_server = settings.custom_rtmp_server;
    _custom_stream_key = settings.custom_stream_key;
    _custom_stream_keys = settings.custom_stream_keys;
    _widget_settings = settings.overlay;
    _twitter_prompt_seen = settings.twitter_prompt_seen;
    open_waiting_relays();
}

}  // namespace tarvolin::controller
