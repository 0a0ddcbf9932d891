// GET /api/status: a snapshot of the controller fed to the status report.

#include "common/logging.hpp"
#include "rtmp_server/ingest/ingest_server.hpp"
#include "server/api/control_api.hpp"
#include "server/controller/status_report.hpp"
#include "server/controller/stream_controller.hpp"

namespace tarvolin {

using Json = nlohmann::ordered_json;

Json ControlApi::status_snapshot() {
    StreamController& c = _controller;
    StatusInputs in;
    in.connected = c._connected;
    in.running = c._running;
    in.mode = c._mode;
    in.delay_ms = c._delay_ms;
    in.ingest = c._ingest_server->stats();
    for (const auto& [stream_id, buffer] : c._stream_buffers) {
        in.buffers.push_back(buffer->stats());
    }
    for (const auto& [stream_id, relay] : c._stream_relays) {
        const ConnectionStats stats = relay->stats();
        in.relays.push_back({relay->is_connected(), relay->is_reconnecting(), relay->reconnect_attempts(),
                             relay->last_connection_error(), Json(stats.packets_sent),
                             static_cast<std::int64_t>(stats.bytes_sent)});
    }
    in.started_at = c._started_at;
    in.now = c._now();
    in.version = c._version;
    in.relaying = c._relaying;
    in.ingest_url = c._ingest_url();
    in.forward_server_url = c._forward_server_url();
    in.use_custom_rtmp = c._use_custom_rtmp;
    in.has_stream_key = !c._forward_stream_key().empty();

    return build_status_report(in, c._last_forward_counters, c._forward_gap_total);
}

boost::asio::awaitable<HttpResponse> ControlApi::_api_status(const HttpRequest&) {
    co_return HttpResponse::json(status_snapshot());
}

}  // namespace tarvolin
