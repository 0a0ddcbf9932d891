// What travels through a stream's buffer besides its frames: data messages
// (their timestamps on the audio's clock) and sequence headers that come
// mid-stream, so that neither reaches the target ahead of the frames sent
// before it. Released, a data message goes to the relay on the stream's one
// timeline, through its keyframe gate with the audio (StreamRelay::forward).

#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::controller {

void StreamController::enqueue_in_band(const std::string& stream_id, const SharedBytes& data, std::uint32_t timestamp,
                                       Medium medium) {
    StreamState* state = streams_.get(stream_id);
    // A stream without a buffer has no publisher session to travel with.
    if (!state || !state->buffer) return;
    auto packet = std::make_shared<buffer::Packet>();
    packet->data = data;
    packet->timestamp = now();
    packet->pts = timestamp;
    packet->sequence_header = medium != Medium::data;
    take_in(*state, medium, packet);
}

}  // namespace tarvolin::controller
