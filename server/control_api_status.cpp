// GET /api/status: a snapshot of the controller fed to the status report.

#include "common/logging.hpp"
#include "rtmp_server/ingest_server.hpp"
#include "server/control_api.hpp"
#include "server/status_report.hpp"
#include "server/stream_controller.hpp"

namespace tarvolin {

using Json = nlohmann::ordered_json;

Json ControlApi::status_snapshot() {
    StreamController& c = _controller;
    StatusInputs in;
    in.connected = c._connected;
    in.running = c._running;
    in.mode = c._mode;
    in.delay_ms = c._delay_ms;
    // Used without a check, so the ingest server must exist before the first status request is
    // answered.
    in.ingest = c._ingest_server->stats();
    for (const auto& [stream_id, buffer] : c._stream_buffers) {
        in.buffers.push_back(buffer->stats());
        // Refers to the element just added, so it is good only until the next push_back. The
        // totals add video and audio over all buffers: 100 video and 50 audio frames received add
        // 150.
        const BufferStats& stats = in.buffers.back();
        in.frames.received += stats.video.frames_received + stats.audio.frames_received;
        in.frames.sent += stats.video.frames_sent + stats.audio.frames_sent;
        in.frames.pending += stats.video.frames_buffered + stats.audio.frames_buffered;
    }
    for (const auto& [stream_id, relay] : c._stream_relays) {
        const ConnectionStats stats = relay->stats();
        // One entry per relay, whether or not its stream is still marked connected; the stream
        // list below holds connected streams only.
        in.relays.push_back(
            {relay->is_connected(), Json(stats.packets_sent), static_cast<std::int64_t>(stats.bytes_sent)});
    }
    for (const auto& [stream_id, connected] : c._stream_connected) {
        // A stream can stay in the map with its flag false; such entries are left out of the
        // report.
        if (!connected) continue;
        StreamSnapshot stream;
        stream.stream_id = stream_id;
        stream.connected = true;
        // A connected stream may have no relay. It is still listed, with the forwarding fields
        // left at the StreamSnapshot defaults.
        if (const auto relay = c._relay_of(stream_id)) {
            stream.forwarding = relay->is_connected();
            stream.reconnecting = relay->is_reconnecting();
            stream.reconnect_attempts = relay->reconnect_attempts();
            stream.last_failure = relay->last_connection_error();
        }
        in.streams.push_back(std::move(stream));
    }
    in.started_at = c._started_at;
    in.now = c._now();
    in.version = c._version;
    in.ingest_url = c._ingest_url();
    in.forward_server_url = c._forward_server_url();
    in.use_custom_rtmp = c._use_custom_rtmp;
    // Only whether a key exists goes into the report inputs, not the key.
    in.has_stream_key = !c._forward_stream_key().empty();

    // The last two arguments are the controller's own fields, not a local copy that is stored back
    // afterwards.
    return build_status_report(in, c._last_forward_counters, c._forward_gap_total);
}

boost::asio::awaitable<HttpResponse> ControlApi::_api_status(const HttpRequest&) {
    co_return HttpResponse::json(status_snapshot());
}

}  // namespace tarvolin
