// Forwarding: frames released by a buffer reach the loop (posted by the
// buffer's callback) and are handed to the stream's relay, which stamps and
// queues them; a frame with no usable relay is dropped here, with a sampled
// line for video.

#include <algorithm>

#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::controller {

StreamRelay* StreamController::relay_of(const std::string& stream_id) const {
    const StreamState* state = streams_.get(stream_id);
    return state ? state->relay.get() : nullptr;
}

// A connected relay whose queue takes messages (not held by a rebuild).
bool StreamController::relay_usable(const std::string& stream_id) const {
    const StreamRelay* relay = relay_of(stream_id);
    return relay && relay->usable();
}

bool StreamController::pass_on(const std::string& stream_id, QueuedMessage message) {
    if (!relay_usable(stream_id)) return false;
    relay_of(stream_id)->queue(std::move(message));
    return true;
}

std::vector<std::pair<std::string, std::shared_ptr<RelayLink>>> StreamController::relays_in_entry_order() const {
    std::vector<std::pair<std::uint64_t, std::pair<std::string, std::shared_ptr<RelayLink>>>> entered;
    for (const auto& [stream_id, state] : streams_) {
        if (state.relay && state.relay->link()) {
            entered.push_back({state.relay->entry_order(), {stream_id, state.relay->link()}});
        }
    }
    std::sort(entered.begin(), entered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::shared_ptr<RelayLink>>> relays;
    for (auto& [order, relay] : entered) relays.push_back(std::move(relay));
    return relays;
}

void StreamController::_send_video(const std::string& stream_id, const buffer::PacketPtr& frame) {
    ++_tx_count;
    hand_off(stream_id, frame);
}

// Data messages travel in the audio queue.
void StreamController::_send_audio(const std::string& stream_id, const buffer::PacketPtr& frame) {
    hand_off(stream_id, frame);
}

void StreamController::hand_off(const std::string& stream_id, const buffer::PacketPtr& frame) {
    const Medium medium = frame->media_type;
    const bool video = medium == Medium::video;
    // A header travelling in band, or a data message, is no frame of the session's counts.
    if (frame->is_frame() && !frame->sequence_header && in_session(stream_id)) ++session_frames_handed_;
    StreamRelay* relay = relay_of(stream_id);
    if (_event_loop && relay && relay->usable()) {
        relay->forward(*frame);
        return;
    }
    const auto link = relay ? relay->link() : nullptr;
    if (video && _tx_count % 100 == 1) {
        controller_log()->debug("Video not forwarded: stream_id={}, has_relay={}, connected={}, loop={}", stream_id,
                                text::format_bool(link != nullptr), text::format_bool(link && link->is_connected()),
                                text::format_bool(_event_loop != nullptr));
    }
    if (relay) relay->not_forwarded(frame);
}

}  // namespace tarvolin::controller
