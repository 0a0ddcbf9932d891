// What the status route reads of the controller: buffers in the order they
// were made, relays in the order they were entered.

#include "rtmp_server/ingest/ingest_server.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin {

StatusInputs StreamController::status_inputs() const {
    StatusInputs in;
    in.connected = _connected;
    in.running = _running;
    in.mode = _mode;
    in.delay_ms = _delay_ms;
    in.ingest = _ingest_server->stats();
    for (const auto& [stream_id, state] : streams_) {
        if (!state.buffer) continue;
        in.buffers.push_back(state.buffer->stats());
        in.drains.push_back({state.draining, state.draining ? state.buffer->drain_remaining_ms() : 0});
    }
    for (const auto& [stream_id, relay] : relays_in_entry_order()) {
        const ConnectionStats stats = relay->stats();
        in.relays.push_back({relay->is_connected(), relay->is_reconnecting(), relay->reconnect_attempts(),
                             relay->last_connection_error(), nlohmann::ordered_json(stats.packets_sent),
                             static_cast<std::int64_t>(stats.bytes_sent)});
    }
    in.started_at = _started_at;
    in.now = now();
    in.version = _version;
    in.relaying = _relaying;
    in.ingest_url = _ingest_url();
    in.forward_server_url = _forward_server_url();
    in.use_custom_rtmp = _use_custom_rtmp;
    in.has_stream_key = !_forward_stream_key().empty();
    return in;
}

void StreamController::set_forward_interval(const ForwardInterval& interval) {
    _last_forward_counters = interval.last_forward_counters;
    _forward_gap_total = interval.forward_gap_total;
}

}  // namespace tarvolin
