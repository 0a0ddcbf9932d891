// The ingest server wired to the controller's six callbacks, and the picture
// size its connections have read.

#include "rtmp_server/ingest/ingest_server.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::controller {

void StreamController::build_ingest_server(const ControllerConfig& config) {
    ingest::IngestConfig ingest;
    ingest.bind_host = bind_host;
    ingest.bind_port = static_cast<std::uint16_t>(config.ingest_port);
    ingest.relay_url = config.relay_url;
    ingest.broadcast_key = config.stream_key;
    ingest.buffer_seconds = buffer_seconds;
    ingest.multi_stream = true;

    ingest::IngestCallbacks callbacks;
    callbacks.on_video = [this](const std::string& stream_id, SharedBytes payload, std::uint32_t timestamp) {
        return _recv_video(stream_id, std::move(payload), timestamp);
    };
    callbacks.on_audio = [this](const std::string& stream_id, SharedBytes payload, std::uint32_t timestamp) {
        return _recv_audio(stream_id, std::move(payload), timestamp);
    };
    callbacks.on_connect = [this](std::string stream_id, ingest::IngestConnection& conn) {
        return _on_connected(stream_id, conn.stats().client_ip.value_or("None"));
    };
    callbacks.on_disconnect = [this](std::string stream_id, ingest::IngestConnection&) {
        return _on_disconnected(stream_id);
    };
    callbacks.on_stream_key = [this](std::string stream_id, std::string key) {
        return _on_key_received(stream_id, key);
    };
    callbacks.on_metadata = [this](const std::string& stream_id, SharedBytes payload, std::uint32_t timestamp) {
        return _on_meta_received(stream_id, std::move(payload), timestamp);
    };
    _ingest_server = std::make_unique<ingest::IngestServer>(std::move(ingest), std::move(callbacks));
}

// A video_size seam, when set, decides alone, even if it finds nothing; otherwise _ingest_server
// must already be built.
std::optional<std::pair<int, int>> StreamController::video_size_of(const std::string& stream_id) const {
    if (seams_.video_size) return seams_.video_size(stream_id);
    for (const auto& conn : _ingest_server->_connections()) {
        if (conn->stream_id() != stream_id) continue;
        const auto width = conn->_video_width();
        const auto height = conn->_video_height();
        // A size counts only when both sides are known and nonzero: 1920x0 is passed over and the
        // search goes on to later connections with the same id.
        if (width && height && *width != 0 && *height != 0) {
            return std::pair<int, int>(static_cast<int>(*width), static_cast<int>(*height));
        }
    }
    return std::nullopt;
}

}  // namespace tarvolin::controller
