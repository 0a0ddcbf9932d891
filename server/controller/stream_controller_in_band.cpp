// What travels through a stream's buffer besides its frames: data messages
// (their timestamps on the audio's clock) and sequence headers that come
// mid-stream, so that neither reaches the target ahead of the frames sent
// before it. Released, a data message goes to the relay on the stream's one
// timeline (StreamRelay::forward_data).

#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin {

void StreamController::enqueue_in_band(const std::string& stream_id, const SharedBytes& data, std::uint32_t timestamp,
                                       InBand kind) {
    StreamState* state = streams_.get(stream_id);
    // A stream without a buffer has no publisher session to travel with.
    if (!state || !state->buffer) return;
    auto packet = std::make_shared<Packet>();
    packet->data = data;
    packet->timestamp = now();
    packet->pts = timestamp;
    packet->sequence_header = kind != InBand::data;
    // False means the buffer does not run: the message is dropped there.
    switch (kind) {
        case InBand::data: state->buffer->enqueue_data(packet); break;
        case InBand::video_header: state->buffer->enqueue_video(packet); break;
        case InBand::audio_header: state->buffer->enqueue_audio(packet); break;
    }
}

void StreamController::forward_data(const std::string& stream_id, const PacketPtr& message) {
    if (!_event_loop || !relay_usable(stream_id)) return;
    relay_of(stream_id)->forward_data(*message);
}

}  // namespace tarvolin
