#pragma once
// A stream's relay together with its ordered send queue. Every message to the
// relay goes through the queue, so the stored metadata and sequence headers
// that an opening or rebuild queues first are never overtaken by a frame.
// Used on the loop thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "common/bytes.hpp"
#include "common/medium.hpp"
#include "ring_buffer/keyframe_gate.hpp"
#include "server/controller/forward_timeline.hpp"
#include "server/controller/relay_link.hpp"

namespace tarvolin {

// One message on its way to a stream's relay.
struct QueuedMessage {
    QueuedMessage(Medium medium_, SharedBytes data_, std::uint32_t timestamp_ = 0, bool counted_ = false,
                  std::string sent_line_ = {}, std::string error_line_ = {})
        : medium(medium_), data(std::move(data_)), timestamp(timestamp_), counted(counted_),
          sent_line(std::move(sent_line_)), error_line(std::move(error_line_)) {}
    // A data message sent as the stream's metadata: at time 0, as it is.
    static QueuedMessage metadata_message(SharedBytes data_, std::string sent_line_ = {},
                                          std::string error_line_ = {}) {
        QueuedMessage message(Medium::data, std::move(data_), 0, false, std::move(sent_line_), std::move(error_line_));
        message.metadata = true;
        return message;
    }

    Medium medium = Medium::video;
    SharedBytes data;
    std::uint32_t timestamp = 0;
    // A message released by the buffer (frames count towards the failure
    // limit); headers and metadata sent by the controller itself are not.
    bool counted = false;
    // An audio or video frame of the publisher (not a header or data
    // message): counts in the session's sent frames.
    bool frame = false;
    // Sent as the metadata, not on the media's timeline.
    bool metadata = false;
    std::string sent_line;   // logged at info level when the send succeeds
    std::string error_line;  // prefix of the error line when the send throws
};

struct StreamRelay {
    // Bound on what a stalled target can make the controller hold.
    static constexpr std::size_t MAX_QUEUED_BYTES = 32u << 20;
    static constexpr std::size_t MAX_QUEUED_MESSAGES = 8192;

    // The timestamps start at 0 with every relay a stream enters.
    StreamRelay(std::shared_ptr<RelayLink> link_, std::uint64_t entered_, double now_wall,
                bool video_has_keyframes)
        : link(std::move(link_)), entered(entered_) {
        restart(now_wall, video_has_keyframes);
    }

    // A new or rebuilt connection: timestamps from 0, video from a keyframe.
    void restart(double now_wall, bool video_has_keyframes) {
        timeline.restart(now_wall);
        gate.cut(video_has_keyframes);
    }

    std::shared_ptr<RelayLink> link;
    // Where it publishes: a new relay towards the same place ends a drain.
    std::string target_url;
    std::string target_key;
    // Relays entered earlier have lower numbers: the status and the direct
    // mode's skip line list relays in the order they were entered.
    std::uint64_t entered = 0;
    // Replaces `_stream_pts_offset`, `_stream_pts_last` and `_relay_started_at`.
    ForwardTimeline timeline;
    // The one place where video resumes at a keyframe after a cut: this
    // relay's (re)opening, or a skip to live in the buffer.
    KeyframeGate gate;

    std::deque<QueuedMessage> queue;
    std::size_t queued_bytes = 0;
    bool pumping = false;
    bool closed = false;       // the relay left the stream: the pump ends
    bool held = false;         // a rebuild runs: frames are not queued
    bool overflowing = false;  // a "queue full" warning was logged

    void clear() {
        queue.clear();
        queued_bytes = 0;
    }
};

}  // namespace tarvolin
