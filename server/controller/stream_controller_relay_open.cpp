// Relay opening: a stream's onMetaData (or, once it has one, a key or target
// set later) opens the stream's relay towards the forwarding target. The
// other data messages of a stream travel through its buffer.
// The opening enters the relay only after a successful connect, restarts the
// stream's timestamps and queues the stored metadata and sequence headers
// ahead of any frame.

#include <fmt/format.h>

#include "rtmp_server/relay/relay_url.hpp"
#include "server/metadata/data_message.hpp"
#include "server/controller/relay_orientation.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin {
namespace {

asio::awaitable<void> disconnect_relay(std::shared_ptr<RelayLink> relay) { co_await relay->disconnect(); }

}  // namespace

asio::awaitable<void> StreamController::_on_meta_received(std::string stream_id, SharedBytes data,
                                                          std::uint32_t timestamp) {
    try {
        const std::size_t size = data ? data->size() : 0;
        if (size < 10) {
            controller_log()->warn("Invalid metadata received: {} bytes (stream: {})", size, stream_id);
            co_return;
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
    streams_.get_or_insert(stream_id).metadata = data;
    controller_log()->info("Metadata received from OBS ({} bytes, stream: {})", data->size(), stream_id);
    // Only a relay opened earlier gets it here; a new opening sends the
    // stored metadata first.
    const bool pass_on = relay_usable(stream_id);
    if (const auto picture = video_size_of(stream_id)) {
        const auto orientation = orientation_from_size(picture->first, picture->second);
        controller_log()->info("Stream {} orientation: {} ({}x{})", stream_id, *orientation, picture->first,
                               picture->second);
    }
    // A stream without a picture size (audio only) opens too, as horizontal.
    consider_opening(stream_id);
    if (pass_on && relay_usable(stream_id)) {
        const bool direct = _is_twitch_direct();
        std::string sent_line = fmt::format("{} metadata sent to existing connection (stream: {})",
                                            direct ? "Modified" : "Original", stream_id);
        queue_message(stream_id, QueuedMessage::metadata_message(metadata_for_target(data), std::move(sent_line),
                                                                 "Error sending metadata to existing connection: "));
    }
}

// The VOD track's announcement goes with the metadata rather than with the
// frames: stored for openings and rebuilds, and passed on to a relay already
// open, as the metadata is.
void StreamController::on_expect_media(const std::string& stream_id, const SharedBytes& data) {
    streams_.get_or_insert(stream_id).expect_media = data;
    controller_log()->info("VOD track announced by OBS ({} bytes, stream: {})", data->size(), stream_id);
    if (relay_usable(stream_id)) {
        queue_message(stream_id,
                      QueuedMessage::metadata_message(data, {}, "Error sending metadata to existing connection: "));
    }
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
        if (state.connected && state.metadata) consider_opening(stream_id);
    }
}

void StreamController::set_stream_key(std::string key) {
    _stream_key = std::move(key);
    open_waiting_relays();
}

void StreamController::consider_opening(const std::string& stream_id) {
    const auto relay = relay_of(stream_id);
    if (relay && relay->is_connected()) return;
    if (_forward_stream_key().empty()) return;
    const StreamState* state = streams_.get(stream_id);
    // An opening, rebuild or retry of this stream is under way and will use
    // the metadata just stored.
    if (!state || state->relay_job || !state->connected) return;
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
    start_relay_job(stream_id, RelayJob::Kind::opening);
}

asio::awaitable<RelayJob::Outcome> StreamController::_connect_to_twitch(const RelayJob& job) {
    using Outcome = RelayJob::Outcome;
    const std::string& stream_id = job.stream_id();
    std::string url = _forward_server_url();
    if (_forward_stream_key().empty()) {
        controller_log()->warn("Forwarding target missing stream key (stream: {})", stream_id);
        co_return Outcome::no_retry;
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
            controller_log()->info("Adjusted URL for {} stream: {}", orientation, redact_url(url));
        }
    }
    const int rtmp_stream_id = message_stream_id_for(orientation, position);
    const std::string key = _get_stream_key_for_index(rtmp_stream_id);
    controller_log()->info(
        "Connecting to forwarding target: {} (stream: {}, orientation: {}, rtmp_stream_id: {}, is_twitch_direct={})",
        redact_url(url), stream_id, orientation, rtmp_stream_id, text::format_bool(_is_twitch_direct()));

    co_await cut_drains_towards(url, key);
    std::shared_ptr<RelayLink> relay;
    bool connected = false;
    std::string failure;
    try {
        relay = seams_.relay_factory(io_, {.server_url = url, .broadcast_key = key, .stream_id = rtmp_stream_id});
        connected = co_await relay->connect();
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) throw;
        failure = e.what();
    }
    if (job.cancelled()) {
        // The publisher left or the controller stopped meanwhile.
        if (connected) disconnect_later(relay);
        co_return Outcome::no_retry;
    }
    if (!failure.empty() || !connected) {
        if (!failure.empty()) controller_log()->error("Error connecting (stream: {}): {}", stream_id, failure);
        else controller_log()->error("Failed to connect (stream: {})", stream_id);
        note_relay_failure(stream_id, failure, relay, "Failed to connect");
        if (auto old = relay_of(stream_id)) {
            drop_relay(stream_id);
            disconnect_later(old);
        }
        co_return Outcome::retry;
    }
    enter_relay(stream_id, relay);
    StreamState& entered = *streams_.get(stream_id);
    entered.last_failure.reset();
    entered.relay->target_url = url;
    entered.relay->target_key = key;
    controller_log()->info("Forwarding enabled (stream: {}, orientation: {})", stream_id, orientation);
    queue_initial_messages(stream_id);
    co_return Outcome::opened;
}

// A new relay goes behind those entered before it, with a fresh send queue
// and timestamps from 0.
void StreamController::enter_relay(const std::string& stream_id, std::shared_ptr<RelayLink> relay) {
    if (auto old = relay_of(stream_id); old && old != relay) {
        drop_relay(stream_id);
        disconnect_later(old);
    }
    StreamState& state = *streams_.get(stream_id);
    state.relay = std::make_shared<StreamRelay>(std::move(relay), ++relays_entered_, now(), state.video_keyframes);
}

void StreamController::drop_relay(const std::string& stream_id, const std::shared_ptr<RelayLink>& only_if) {
    StreamState* state = streams_.get(stream_id);
    if (!state || !state->relay || (only_if && state->relay->link != only_if)) return;
    state->relay->closed = true;
    state->relay->clear();
    state->relay.reset();
}

void StreamController::disconnect_later(std::shared_ptr<RelayLink> relay) {
    if (relay) spawn_task(disconnect_relay(std::move(relay)));
}

void StreamController::queue_initial_messages(const std::string& stream_id) {
    struct Row {
        SharedBytes data;
        Medium medium;
        bool metadata;       // sent as the metadata, rewritten for the target
        const char* before;  // each line continues with " (stream: <id>)"
        const char* after;
        const char* error;
    };
    const bool direct = _is_twitch_direct();
    const StreamState& stored = *streams_.get(stream_id);
    const SharedBytes none;
    const SharedBytes& aac = stored.audio_init;
    const Row rows[] = {
        {stored.metadata, Medium::data, true, "Sending stored metadata", "Metadata sent successfully",
         "Error sending metadata: "},
        // The VOD track's announcement follows the metadata, unchanged.
        {direct ? stored.expect_media : none, Medium::data, false, "Sending stored VOD track announcement",
         "VOD track announcement sent successfully", "Error sending VOD track announcement: "},
        {stored.video_init, Medium::video, false, "Sending video sequence header",
         "Video sequence header sent successfully", "Error sending video sequence header: "},
        {direct ? aac : none, Medium::audio, false, "Sending AAC audio sequence header",
         "AAC audio sequence header sent successfully", "Error sending AAC audio sequence header: "},
        {direct ? stored.audio_init_ex : none, Medium::audio, false,
         "Sending Enhanced RTMP audio sequence header", "Enhanced RTMP audio sequence header sent successfully",
         "Error sending Enhanced RTMP audio sequence header: "},
        // A custom target never gets the Enhanced header; its AAC header may
        // be the one converted from it.
        {direct ? none : aac, Medium::audio, false, "Sending AAC audio sequence header for custom RTMP",
         "AAC audio sequence header sent successfully", "Error sending AAC audio sequence header: "},
    };
    for (const Row& row : rows) {
        if (!row.data) continue;
        controller_log()->info("{} (stream: {})", row.before, stream_id);
        QueuedMessage message(row.medium, row.metadata ? metadata_for_target(row.data) : row.data, 0, false,
                              fmt::format("{} (stream: {})", row.after, stream_id), row.error);
        message.metadata = row.metadata;
        queue_message(stream_id, std::move(message));
    }
}

}  // namespace tarvolin
