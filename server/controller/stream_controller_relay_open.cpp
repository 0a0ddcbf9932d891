// Relay opening: a stream's data message, once its ingest connection knows
// the picture size, opens the stream's relay towards the forwarding target.
// The opening enters the relay only after a successful connect, restarts the
// stream's timestamps and queues the stored metadata and sequence headers
// ahead of any frame.

#include <fmt/format.h>

#include "rtmp_server/relay/relay_url.hpp"
#include "server/controller/relay_orientation.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin {
namespace {

asio::awaitable<void> disconnect_relay(std::shared_ptr<RelayLink> relay) { co_await relay->disconnect(); }

}  // namespace

asio::awaitable<void> StreamController::_on_meta_received(std::string stream_id, SharedBytes data,
                                                          std::uint32_t) {
    try {
        const std::size_t size = data ? data->size() : 0;
        if (size < 10) {
            controller_log()->warn("Invalid metadata received: {} bytes (stream: {})", size, stream_id);
            co_return;
        }
        _stream_metadata.set(stream_id, data);
        controller_log()->info("Metadata received from OBS ({} bytes, stream: {})", size, stream_id);
        // Only a relay opened earlier gets it here; a new opening sends the
        // stored metadata first.
        const bool pass_on = _relay_usable(stream_id);
        if (const auto picture = _video_size_of(stream_id)) {
            const auto orientation = orientation_from_size(picture->first, picture->second);
            controller_log()->info("Stream {} orientation: {} ({}x{})", stream_id, *orientation, picture->first,
                                   picture->second);
            _consider_opening(stream_id);
        }
        if (pass_on && _relay_usable(stream_id)) {
            const bool direct = _is_twitch_direct();
            _queue_message(stream_id,
                           OutgoingMessage(OutgoingMessage::Kind::metadata, _metadata_for_target(data), 0, false,
                                           fmt::format("{} metadata sent to existing connection (stream: {})",
                                                       direct ? "Modified" : "Original", stream_id),
                                           "Error sending metadata to existing connection: "));
        }
    } catch (const std::exception& e) {
        controller_log()->error("Error processing metadata: {}", e.what());
    }
}

void StreamController::_consider_opening(const std::string& stream_id) {
    const auto relay = _relay_of(stream_id);
    if (relay && relay->is_connected()) return;
    if (_forward_stream_key().empty()) return;
    // An opening, rebuild or retry of this stream is under way and will use
    // the metadata just stored.
    if (_relay_jobs.contains(stream_id)) return;
    const bool* connected = _stream_connected.get(stream_id);
    if (!connected || !*connected) return;
    if (_is_twitch_direct()) {
        const bool other_buffered = _twitch_buffer_started_for && *_twitch_buffer_started_for != stream_id;
        if (!_stream_relays.empty() || !_relay_jobs.empty() || other_buffered) {
            std::string existing;
            for (const auto& [id, entry] : _stream_relays) existing += (existing.empty() ? "'" : ", '") + id + "'";
            controller_log()->info(
                "Skipping additional relay connection in Twitch direct mode (stream: {}, existing relays: [{}])",
                stream_id, existing);
            return;
        }
    }
    _start_relay_job(stream_id, false);
}

asio::awaitable<StreamController::OpenOutcome> StreamController::_connect_to_twitch(const std::string& stream_id,
                                                                                    std::uint64_t job_id) {
    std::string url = _forward_server_url();
    // Every stream publishes with the same key; the per-index keys that the
    // control API keeps are not used for forwarding.
    const std::string key = _forward_stream_key();
    if (key.empty()) {
        controller_log()->warn("Forwarding target missing stream key (stream: {})", stream_id);
        co_return OpenOutcome::no_retry;
    }
    std::string orientation = "unknown";
    if (const auto picture = _video_size_of(stream_id)) {
        orientation = *orientation_from_size(picture->first, picture->second);
        controller_log()->info("Stream {} orientation detected: {} ({}x{})", stream_id, orientation, picture->first,
                               picture->second);
    }
    const std::size_t position = _stream_buffers.contains(stream_id) ? _stream_buffers.index_of(stream_id) : 0;
    if (orientation == "unknown") {
        orientation = orientation_from_position(position);
        controller_log()->info("Stream {} orientation (fallback): {}", stream_id, orientation);
    }
    if (!_multistream_domain_suffix.empty() && url.find(_multistream_domain_suffix) != std::string::npos) {
        if (auto adjusted = rewrite_url_for_orientation(url, orientation)) {
            url = std::move(*adjusted);
            controller_log()->info("Adjusted URL for {} stream: {}", orientation, redact_url(url));
        }
    }
    const int rtmp_stream_id = message_stream_id_for(orientation, position);
    controller_log()->info(
        "Connecting to forwarding target: {} (stream: {}, orientation: {}, rtmp_stream_id: {}, is_twitch_direct={})",
        redact_url(url), stream_id, orientation, rtmp_stream_id, text::format_bool(_is_twitch_direct()));

    std::shared_ptr<RelayLink> relay;
    bool connected = false;
    std::string failure;
    try {
        relay = _seams.relay_factory(_io, {.server_url = url, .broadcast_key = key, .stream_id = rtmp_stream_id});
        connected = co_await relay->connect();
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) throw;
        failure = e.what();
    }
    if (!_job_current(stream_id, job_id)) {
        // The publisher left or the controller stopped meanwhile.
        if (connected) _disconnect_later(relay);
        co_return OpenOutcome::no_retry;
    }
    if (!failure.empty() || !connected) {
        if (!failure.empty()) controller_log()->error("Error connecting (stream: {}): {}", stream_id, failure);
        else controller_log()->error("Failed to connect (stream: {})", stream_id);
        if (auto old = _relay_of(stream_id)) {
            _drop_relay(stream_id);
            _disconnect_later(old);
        }
        co_return OpenOutcome::retry;
    }
    _enter_relay(stream_id, relay);
    controller_log()->info("Forwarding enabled (stream: {}, orientation: {})", stream_id, orientation);
    _queue_initial_messages(stream_id);
    co_return OpenOutcome::opened;
}

void StreamController::_enter_relay(const std::string& stream_id, std::shared_ptr<RelayLink> relay) {
    if (auto old = _relay_of(stream_id); old && old != relay) {
        _drop_relay(stream_id);
        _disconnect_later(old);
    }
    _stream_relays.set(stream_id, relay);
    _relay_outboxes.set(stream_id, std::make_shared<RelayOutbox>(relay));
    _stream_timelines.get_or_insert(stream_id).restart(_now());
}

void StreamController::_drop_relay(const std::string& stream_id, const std::shared_ptr<RelayLink>& only_if) {
    const auto relay = _relay_of(stream_id);
    if (!relay || (only_if && relay != only_if)) return;
    if (auto* box = _relay_outboxes.get(stream_id)) {
        (*box)->closed = true;
        (*box)->clear();
    }
    _relay_outboxes.erase(stream_id);
    _stream_relays.erase(stream_id);
}

void StreamController::_disconnect_later(std::shared_ptr<RelayLink> relay) {
    if (relay) _spawn_task(disconnect_relay(std::move(relay)));
}

void StreamController::_queue_initial_messages(const std::string& stream_id) {
    struct Row {
        const SharedBytes* data;
        OutgoingMessage::Kind kind;
        const char* before;  // each line continues with " (stream: <id>)"
        const char* after;
        const char* error;
    };
    using Kind = OutgoingMessage::Kind;
    const bool direct = _is_twitch_direct();
    const SharedBytes* aac = _stream_audio_init.get(stream_id);
    const Row rows[] = {
        {_stream_metadata.get(stream_id), Kind::metadata, "Sending stored metadata", "Metadata sent successfully",
         "Error sending metadata: "},
        {_stream_video_init.get(stream_id), Kind::video, "Sending video sequence header",
         "Video sequence header sent successfully", "Error sending video sequence header: "},
        {direct ? aac : nullptr, Kind::audio, "Sending AAC audio sequence header",
         "AAC audio sequence header sent successfully", "Error sending AAC audio sequence header: "},
        {direct ? _stream_audio_init_ex.get(stream_id) : nullptr, Kind::audio,
         "Sending Enhanced RTMP audio sequence header", "Enhanced RTMP audio sequence header sent successfully",
         "Error sending Enhanced RTMP audio sequence header: "},
        // A custom target never gets the Enhanced header; its AAC header may
        // be the one converted from it.
        {direct ? nullptr : aac, Kind::audio, "Sending AAC audio sequence header for custom RTMP",
         "AAC audio sequence header sent successfully", "Error sending AAC audio sequence header: "},
    };
    for (const Row& row : rows) {
        if (!row.data) continue;
        controller_log()->info("{} (stream: {})", row.before, stream_id);
        _queue_message(stream_id,
                       OutgoingMessage(row.kind, row.kind == Kind::metadata ? _metadata_for_target(*row.data) : *row.data,
                                       0, false, fmt::format("{} (stream: {})", row.after, stream_id), row.error));
    }
}

}  // namespace tarvolin
