// Relay opening, as the controller routes it: a stream's onMetaData (or, once
// it has one, a key or target set later) has the stream's relay open towards
// the forwarding target, and the controller names that target for each
// attempt. The other data messages of a stream travel through its buffer.

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "server/metadata/data_message.hpp"
#include "server/controller/relay_orientation.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::controller {

void StreamController::_on_meta_received(const std::string& stream_id, SharedBytes data,
                                                          std::uint32_t timestamp) {
    try {
        const std::size_t size = data ? data->size() : 0;
        if (size < 10) {
            controller_log()->warn("Invalid metadata received: {} bytes (stream: {})", size, stream_id);
            return;
        }
        switch (metadata::classify_data_message(*data)) {
            case metadata::DataMessageKind::metadata:
                on_stream_metadata(stream_id, data);
                break;
            case metadata::DataMessageKind::expect_additional_media:
                if (!leave_out_vod_data(stream_id)) on_expect_media(stream_id, data);
                break;
            case metadata::DataMessageKind::additional_media:
                if (leave_out_vod_data(stream_id)) break;
                [[fallthrough]];
            case metadata::DataMessageKind::other:
                // Part of the stream's content: delayed with the frames.
                controller_log()->debug("Data message received from OBS ({} bytes, stream: {})", size, stream_id);
                enqueue_in_band(stream_id, data, timestamp, Medium::data);
                break;
        }
    } catch (const std::exception& e) {
        controller_log()->error("Error processing metadata: {}", e.what());
    }
}

// Only onMetaData becomes the stored metadata that openings and rebuilds send.
void StreamController::on_stream_metadata(const std::string& stream_id, const SharedBytes& data) {
    streams_.get_or_insert(stream_id).stored.metadata = data;
    controller_log()->info("Metadata received from OBS ({} bytes, stream: {})", data->size(), stream_id);
    // Only a relay opened earlier gets it here; a new opening sends the
    // stored metadata first.
    const bool was_usable = relay_usable(stream_id);
    if (const auto picture = video_size_of(stream_id)) {
        const auto orientation = orientation_from_size(picture->first, picture->second);
        controller_log()->info("Stream {} orientation: {} ({}x{})", stream_id, *orientation, picture->first,
                               picture->second);
    }
    // A stream without a picture size (audio only) opens too, as horizontal.
    consider_opening(stream_id);
    if (was_usable) {
        const bool direct = _is_twitch_direct();
        std::string sent_line = fmt::format("{} metadata sent to existing connection (stream: {})",
                                            direct ? "Modified" : "Original", stream_id);
        pass_on(stream_id, QueuedMessage::metadata_message(metadata_for_target(data, direct), std::move(sent_line),
                                                           "Error sending metadata to existing connection: "));
    }
}

// The VOD track's announcement goes with the metadata rather than with the
// frames: stored for openings and rebuilds, and passed on to a relay already
// open, as the metadata is.
void StreamController::on_expect_media(const std::string& stream_id, const SharedBytes& data) {
    streams_.get_or_insert(stream_id).stored.expect_media = data;
    controller_log()->info("VOD track announced by OBS ({} bytes, stream: {})", data->size(), stream_id);
    pass_on(stream_id, QueuedMessage::metadata_message(data, {}, "Error sending metadata to existing connection: "));
}

bool StreamController::leave_out_vod_data(const std::string& stream_id) {
    if (_is_twitch_direct()) return false;
    StreamState& state = streams_.get_or_insert(stream_id);
    if (!state.vod_data_left_out) {
        state.vod_data_left_out = true;
        controller_log()->info("Ignoring VOD track data messages for Restream (stream: {})", stream_id);
    }
    return true;
}

void StreamController::open_waiting_relays() {
    for (const auto& [stream_id, state] : streams_) {
        if (state.connected && state.stored.metadata) consider_opening(stream_id);
    }
}

void StreamController::set_stream_key(std::string key) {
    _stream_key = std::move(key);
    open_waiting_relays();
}

void StreamController::consider_opening(const std::string& stream_id) {
    StreamState* state = streams_.get(stream_id);
    const auto link = state && state->relay ? state->relay->link() : nullptr;
    if (link && link->is_connected()) return;
    if (_forward_stream_key().empty()) return;
    // An opening, rebuild or retry of this stream is under way and will use
    // the metadata just stored.
    if (!state || (state->relay && state->relay->job()) || !state->connected) return;
    if (_is_twitch_direct()) {
        const bool other_buffered = _twitch_buffer_started_for && *_twitch_buffer_started_for != stream_id;
        // A draining relay is no obstacle: the opening ends its drain.
        auto relays = relays_in_entry_order();
        std::erase_if(relays, [this](const auto& entry) { return streams_.get(entry.first)->draining; });
        if (!relays.empty() || any_relay_job() || other_buffered) {
            std::string existing;
            for (const auto& [id, entry] : relays) existing += (existing.empty() ? "'" : ", '") + id + "'";
            controller_log()->info(
                "Skipping additional relay connection in Twitch direct mode (stream: {}, existing relays: [{}])",
                stream_id, existing);
            return;
        }
    }
    if (!state->relay) {
        state->relay = std::make_shared<StreamRelay>(*relay_side_, relay_tools_, relay_counters_, stream_id);
    }
    state->relay->open();
}

bool StreamController::any_relay_job() const {
    return std::any_of(streams_.begin(), streams_.end(),
                       [](const auto& entry) { return entry.second.relay && entry.second.relay->job(); });
}

// Whether a failed opening or rebuild is worth trying again.
bool StreamController::relay_wanted(const std::string& stream_id) const {
    const StreamState* state = streams_.get(stream_id);
    if (!state || !state->connected || !_running) return false;
    if (!_is_twitch_direct()) return true;
    // The direct mode keeps one relay, for the stream whose buffer runs.
    const bool has_link = state->relay && state->relay->link();
    const bool other_relay = !has_link && std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) {
        return entry.second.relay && entry.second.relay->link();
    });
    return !other_relay && (!_twitch_buffer_started_for || *_twitch_buffer_started_for == stream_id);
}

// The first part of `_connect_to_twitch`: the target URL and key as the
// settings give them when the attempt runs, the orientation, the URL path
// for a multistreaming service and the message stream id.
std::optional<RelayDestination> StreamController::target_for(const std::string& stream_id) const {
    std::string url = _forward_server_url();
    if (_forward_stream_key().empty()) {
        controller_log()->warn("Forwarding target missing stream key (stream: {})", stream_id);
        return std::nullopt;
    }
    std::string orientation = "unknown";
    if (const auto picture = video_size_of(stream_id)) {
        orientation = *orientation_from_size(picture->first, picture->second);
        controller_log()->info("Stream {} orientation detected: {} ({}x{})", stream_id, orientation, picture->first,
                               picture->second);
    }
    const std::size_t position = position_of(stream_id);
    if (orientation == "unknown") {
        // No picture size (an audio-only stream): the main orientation.
        orientation = "horizontal";
        controller_log()->info("Stream {} orientation (fallback): {}", stream_id, orientation);
    }
    if (!multistream_domain_suffix_.empty() && url.find(multistream_domain_suffix_) != std::string::npos) {
        if (auto adjusted = rewrite_url_for_orientation(url, orientation)) {
            url = std::move(*adjusted);
            controller_log()->info("Adjusted URL for {} stream: {}", orientation, text::redact_url(url));
        }
    }
    const int rtmp_stream_id = message_stream_id_for(orientation, position);
    const std::string key = _get_stream_key_for_index(rtmp_stream_id);
    controller_log()->info(
        "Connecting to forwarding target: {} (stream: {}, orientation: {}, rtmp_stream_id: {}, is_twitch_direct={})",
        text::redact_url(url), stream_id, orientation, rtmp_stream_id, text::format_bool(_is_twitch_direct()));
    return RelayDestination{.endpoint = {.server_url = url, .broadcast_key = key, .stream_id = rtmp_stream_id},
                       .orientation = orientation};
}

}  // namespace tarvolin::controller
