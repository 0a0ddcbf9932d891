// What the status route reads of the controller: buffers in the order they
// were made, relays in the order they were entered, and each kept stream's
// forwarding state, also while its relay has no link (why the last opening
// failed and when the next is due).

#include <algorithm>

#include "rtmp_server/ingest/ingest_server.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::controller {

StreamSnapshot StreamController::stream_snapshot(const std::string& stream_id, const StreamState& state) const {
    StreamSnapshot stream;
    stream.stream_id = stream_id;
    stream.connected = state.connected;
    if (state.draining && state.buffer) stream.drain = {true, state.buffer->drain_remaining_ms()};
    if (state.relay) state.relay->add_status(stream);
    if (const auto picture = video_size_of(stream_id)) {
        stream.width = picture->first;
        stream.height = picture->second;
    }
    return stream;
}

StatusInputs StreamController::status_inputs() const {
    StatusInputs in;
    in.connected = _connected;
    in.running = _running;
    in.mode = _mode;
    in.delay_ms = _delay_ms;
    in.ingest = _ingest_server->stats();
    in.refused_publishers = _ingest_server->refused_connections();
    in.ingest_error = ingest_failure_;
    // Dropped: what the buffers dropped, and what they handed on that
    // neither reached the target nor waits in a send queue.
    std::int64_t buffer_drops = session_stopped_drops_;
    std::int64_t queued = 0;
    for (const auto& [stream_id, state] : streams_) {
        if (state.buffer) in.buffers.push_back(state.buffer->stats());
        // A drain of an earlier session (cut short by this one's publisher)
        // counts in none of this session's figures.
        if (state.session != session_) continue;
        if (state.buffer) {
            const buffer::BufferStats& stats = in.buffers.back();
            buffer_drops += stats.video.frames_dropped + stats.audio.frames_dropped;
        }
        if (state.relay) queued += state.relay->queued_frames();
    }
    in.frames.received = session_frames_received_;
    in.frames.sent = session_frames_sent_;
    const std::int64_t dropped =
        buffer_drops + std::max<std::int64_t>(0, session_frames_handed_ - session_frames_sent_ - queued);
    // Nothing is lost that was not received.
    in.frames.dropped = std::min(dropped, session_frames_received_);
    for (const auto& [stream_id, relay] : relays_in_entry_order()) {
        const wire::ConnectionStats stats = relay->stats();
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

}  // namespace tarvolin::controller
