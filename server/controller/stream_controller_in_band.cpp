// What travels through a stream's buffer besides its frames: data messages
// (their timestamps on the audio's clock) and sequence headers that come
// mid-stream, so that neither reaches the target ahead of the frames sent
// before it. Released, a data message goes to the relay on the stream's one
// timeline.

#include <algorithm>

#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin {
namespace {

// A data message's timestamp on the relay: the publisher stamps it like the
// audio, so it takes the audio's origin (the video's before any audio).
std::uint32_t data_timestamp(const ForwardTimeline& timeline, std::optional<std::int64_t> pts) {
    const auto origin = timeline.offset(Medium::audio) ? timeline.offset(Medium::audio) : timeline.offset(Medium::video);
    if (pts && origin) return static_cast<std::uint32_t>(std::max<std::int64_t>(0, *pts - *origin));
    return static_cast<std::uint32_t>(timeline.last(Medium::audio).value_or(0));
}

}  // namespace

void StreamController::enqueue_in_band(const std::string& stream_id, const SharedBytes& data, std::uint32_t timestamp,
                                       Medium medium) {
    StreamState* state = streams_.get(stream_id);
    // A stream without a buffer has no publisher session to travel with.
    if (!state || !state->buffer) return;
    auto packet = std::make_shared<Packet>();
    packet->data = data;
    packet->timestamp = now();
    packet->pts = timestamp;
    packet->sequence_header = medium != Medium::data;
    // False means the buffer does not run: the message is dropped there.
    state->buffer->enqueue(medium, packet);
}

void StreamController::forward_data(const std::string& stream_id, StreamRelay& relay, const PacketPtr& message) {
    queue_message(stream_id,
                  QueuedMessage(Medium::data, message->data, data_timestamp(relay.timeline, message->pts), true));
}

}  // namespace tarvolin
