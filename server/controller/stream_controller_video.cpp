// Video intake: sequence headers (AVC, and the Enhanced RTMP sequence start of
// HEVC or AV1) are stored and sent at once to a connected relay; every other
// message goes into the stream's buffer.

#include "server/controller/media_tags.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin {

void StreamController::enqueue_frame(const std::string& stream_id, SharedBytes data, std::uint32_t timestamp,
                                      bool video) {
    MediaSyncBuffer& buffer = _get_or_create_stream_buffer(stream_id);
    auto packet = std::make_shared<Packet>();
    packet->data = std::move(data);
    packet->timestamp = now();
    packet->pts = timestamp;
    // Cuts in the output resume video at a keyframe.
    if (video) packet->keyframe = is_video_keyframe(*packet->data);
    if (packet->keyframe) streams_.get(stream_id)->video_keyframes = true;
    // False means the buffer does not run (a further stream in the Twitch
    // direct mode, or a departed one): the frame is dropped there.
    if (video) buffer.enqueue_video(packet);
    else buffer.enqueue_audio(packet);
}

asio::awaitable<void> StreamController::_recv_video(std::string stream_id, SharedBytes data,
                                                    std::uint32_t timestamp) {
    try {
        const std::size_t size = data ? data->size() : 0;
        if (size < 2) {
            controller_log()->warn("Invalid video data: {} bytes (stream: {})", size, stream_id);
            co_return;
        }
        _get_or_create_stream_buffer(stream_id);
        const Bytes& body = *data;
        if (is_video_sequence_header(body)) {
            streams_.get(stream_id)->video_init = data;
            controller_log()->info("Video sequence header captured ({} bytes, codec={}, stream: {})", size,
                                   body[0] & 0x0F, stream_id);
            if (relay_usable(stream_id)) {
                queue_message(stream_id, OutgoingMessage(OutgoingMessage::Kind::video, data, 0, false, {},
                                                         "Error sending video sequence header: "));
                controller_log()->info("Video sequence header sent to Twitch immediately (stream: {})", stream_id);
            }
        } else {
            enqueue_frame(stream_id, std::move(data), timestamp, true);
        }
        update_mode();
    } catch (const std::exception& e) {
        controller_log()->error("Error processing video frame: {}", e.what());
    }
}

}  // namespace tarvolin
