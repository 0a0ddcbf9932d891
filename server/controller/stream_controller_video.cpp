// Video intake: sequence headers (AVC, and the Enhanced RTMP sequence start of
// HEVC or AV1) are stored; the first ones go at once to a connected relay, a
// later one through the buffer behind the frames before it. Every other
// message goes into the stream's buffer.

#include "server/controller/media_tags.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::controller {

void StreamController::enqueue_frame(const std::string& stream_id, SharedBytes data, std::uint32_t timestamp,
                                     Medium medium) {
    _get_or_create_stream_buffer(stream_id);
    auto packet = std::make_shared<buffer::Packet>();
    packet->data = std::move(data);
    packet->timestamp = now();
    packet->pts = timestamp;
    // Cuts in the output resume video at a keyframe.
    if (medium == Medium::video) {
        packet->keyframe = is_video_keyframe(*packet->data);
        packet->composition_ms = video_composition_ms(*packet->data);
    }
    StreamState& state = *streams_.get(stream_id);
    if (packet->keyframe) state.video_keyframes = true;
    if (take_in(state, medium, packet) && in_session(stream_id)) ++session_frames_received_;
}

void StreamController::_recv_video(const std::string& stream_id, SharedBytes data,
                                                    std::uint32_t timestamp) {
    try {
        const std::size_t size = data ? data->size() : 0;
        if (size < 2) {
            controller_log()->warn("Invalid video data: {} bytes (stream: {})", size, stream_id);
            return;
        }
        _get_or_create_stream_buffer(stream_id);
        const Bytes& body = *data;
        StreamState& state = *streams_.get(stream_id);
        if (is_video_sequence_header(body)) {
            state.stored.video_init = data;
            controller_log()->info("Video sequence header captured ({} bytes, codec={}, stream: {})", size,
                                   body[0] & 0x0F, stream_id);
            if (state.video_flowing) {
                // The frames ahead of it in the buffer were coded with the
                // configuration before it.
                enqueue_in_band(stream_id, data, timestamp, Medium::video);
            } else if (pass_on(stream_id, QueuedMessage(Medium::video, data, 0, false, {},
                                                        "Error sending video sequence header: "))) {
                controller_log()->info("Video sequence header sent to Twitch immediately (stream: {})", stream_id);
            }
        } else {
            state.video_flowing = true;
            enqueue_frame(stream_id, std::move(data), timestamp, Medium::video);
        }
        update_mode();
    } catch (const std::exception& e) {
        controller_log()->error("Error processing video frame: {}", e.what());
    }
}

}  // namespace tarvolin::controller
