// What the status route reads of the controller: buffers in the order they
// were made, relays in the order they were entered, and each kept stream's
// forwarding state, also while no relay exists (why the last opening failed
// and when the next is due).

#include <algorithm>
#include <chrono>

#include "rtmp_server/ingest/ingest_server.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin {

StreamSnapshot StreamController::stream_snapshot(const std::string& stream_id, const StreamState& state) const {
    StreamSnapshot stream;
    stream.stream_id = stream_id;
    stream.connected = state.connected;
    stream.last_failure = state.last_failure;
    if (state.draining && state.buffer) stream.drain = {true, state.buffer->drain_remaining_ms()};
    if (state.relay) {
        const RelayLink& relay = *state.relay->link;
        stream.forwarding = relay.is_connected() && !state.relay->held;
        stream.reconnecting = relay.is_reconnecting() || state.relay->held;
        stream.reconnect_attempts = relay.reconnect_attempts();
        if (!stream.last_failure) stream.last_failure = relay.last_connection_error();
    }
    if (state.relay_job) {
        if (const auto due = state.relay_job->next_attempt_at()) {
            stream.next_attempt_at = now() + std::chrono::duration<double>(*due - clock_.steady_now()).count();
        }
    }
    return stream;
}

void StreamController::note_relay_failure(const std::string& stream_id, const std::string& thrown,
                                          const std::shared_ptr<RelayLink>& relay, const char* fallback) {
    StreamState* state = streams_.get(stream_id);
    if (!state) return;
    std::optional<std::string> reason = thrown.empty() ? std::nullopt : std::optional<std::string>(thrown);
    if (!reason && relay) reason = relay->last_connection_error();
    state->last_failure = reason.value_or(fallback);
}

StatusInputs StreamController::status_inputs() const {
    StatusInputs in;
    in.connected = _connected;
    in.running = _running;
    in.mode = _mode;
    in.delay_ms = _delay_ms;
    in.ingest = _ingest_server->stats();
    // Dropped: what the buffers dropped, and what they handed on that
    // neither reached the target nor waits in a send queue.
    std::int64_t buffer_drops = session_stopped_drops_;
    std::int64_t queued = 0;
    for (const auto& [stream_id, state] : streams_) {
        if (state.buffer) {
            in.buffers.push_back(state.buffer->stats());
            const BufferStats& stats = in.buffers.back();
            buffer_drops += stats.video.frames_dropped + stats.audio.frames_dropped;
        }
        if (state.relay) {
            for (const QueuedMessage& message : state.relay->queue) queued += message.frame ? 1 : 0;
        }
    }
    in.frames.received = session_frames_received_;
    in.frames.sent = session_frames_sent_;
    in.frames.dropped =
        buffer_drops + std::max<std::int64_t>(0, session_frames_handed_ - session_frames_sent_ - queued);
    for (const auto& [stream_id, relay] : relays_in_entry_order()) {
        const ConnectionStats stats = relay->stats();
        in.relays.push_back({relay->is_connected(), nlohmann::ordered_json(stats.packets_sent),
                             static_cast<std::int64_t>(stats.bytes_sent)});
    }
    for (const auto& [stream_id, state] : streams_) {
        if (stream_needed(state)) in.streams.push_back(stream_snapshot(stream_id, state));
    }
    in.started_at = _started_at;
    in.now = now();
    in.version = _version;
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
