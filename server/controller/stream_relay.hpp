#pragma once
// StreamRelay: one stream's relay towards its target. It runs the job that
// opens its link (and rebuilds it when the connection is lost), holds the
// link once entered, and writes every message to it through one ordered send
// queue, so the stored metadata and sequence headers that an opening or
// rebuild queues first are never overtaken by a frame.
//
// Threads: the loop thread only; the controller hands it released frames
// there.
// Owns: its RelayJob, its link with that link's send queue, pump, timeline
// and keyframe gate (each new link starts them afresh), the frames it keeps
// while it opens, and why its latest attempt failed. It reaches the controller only through RelayHost and the
// controller's RelayTools and RelayCounters, which outlive it.
// Throws: nothing; a send that throws is logged and counts as failed.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/bytes.hpp"
#include "common/medium.hpp"
#include "ring_buffer/keyframe_gate.hpp"
#include "ring_buffer/packet.hpp"
#include "server/controller/forward_timeline.hpp"
#include "server/controller/relay_host.hpp"
#include "server/controller/relay_job.hpp"
#include "server/controller/relay_link.hpp"

namespace tarvolin::controller {

struct StreamSnapshot;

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

// The onMetaData a target gets: rewritten for the platform's VOD audio track
// in the Twitch direct mode, as received otherwise.
SharedBytes metadata_for_target(const SharedBytes& stored, bool twitch_direct);

// The frames a relay keeps while it opens (not while it is rebuilt after a
// loss): from the stream's latest keyframe on, so that at delay 0 the first
// keyframe interval is not lost to the connect. Each keyframe starts it
// again, so it spans at most one keyframe interval; past its caps it waits
// for the next keyframe.
class OpeningBacklog {
public:
    static constexpr std::size_t kMaxBytes = 16u << 20;
    static constexpr std::size_t kMaxFrames = 4096;

    // Returns false when `frame` made the backlog pass a cap (it is then empty).
    bool keep(const buffer::PacketPtr& frame);
    std::vector<buffer::PacketPtr> take();
    void clear();
    std::size_t size() const { return frames_.size(); }

private:
    std::vector<buffer::PacketPtr> frames_;
    std::size_t bytes_ = 0;
};

class StreamRelay : public std::enable_shared_from_this<StreamRelay> {
public:
    // Bound on what a stalled target can make the controller hold.
    static constexpr std::size_t kMaxQueuedBytes = 32u << 20;
    static constexpr std::size_t kMaxQueuedMessages = 8192;

    StreamRelay(RelayHost& host, const RelayTools& tools, RelayCounters& counters, std::string stream_id);
    StreamRelay(const StreamRelay&) = delete;
    StreamRelay& operator=(const StreamRelay&) = delete;

    const std::string& stream_id() const { return stream_id_; }

    // Starts an opening, tried again after growing pauses while the relay
    // is wanted; nothing when a job runs already.
    void open();
    // The job under way makes no further attempt, and a link it would
    // still have entered is disconnected.
    void cancel_job();
    // The opening or rebuild under way, with its retries; null when none.
    const RelayJob* job() const { return job_.get(); }

    // The link, from a successful opening until it is dropped; null before.
    std::shared_ptr<RelayLink> link() const;
    // Connected and not held by a rebuild: what is queued now goes out.
    bool usable() const;
    // Links entered earlier have lower numbers; 0 without a link.
    std::uint64_t entry_order() const;
    // Where the link publishes; null without a link.
    const RelayEndpoint* target() const;
    // Takes the link off: its queue is emptied and its pump ends. Returns it
    // for the caller to disconnect; null when there was none.
    std::shared_ptr<RelayLink> drop();
    // Goes on on `previous`'s connection (a drain towards the same place that
    // has aired, with nothing left to send): the timestamps go on from the
    // last ones sent, video resumes at a keyframe, and this stream's stored
    // metadata and headers go first. False, changing nothing, when
    // `previous` holds no usable connection or still sends.
    bool take_over(StreamRelay& previous);

    // `_forward_video` / `_forward_audio`: a released frame gets its
    // timestamp on the link's timeline and joins the queue; a data message
    // goes on the audio's timeline. After a cut (a new or rebuilt link, a
    // skip to live in the buffer) nothing passes before the next keyframe,
    // and audio and data messages stamped before it are left out.
    // Only while `usable`.
    void forward(const buffer::Packet& frame);
    // A message of the controller's own: a header sent at once, metadata
    // passed on.
    void queue(QueuedMessage message);
    // A frame the hand-off could not give the link. While the relay opens
    // it is kept (OpeningBacklog) and sent after the headers and metadata.
    // When the link has lost its connection the video frame counts as
    // failed and the rebuild starts now, unless a job runs.
    void not_forwarded(const buffer::PacketPtr& frame);
    // Something is still on its way to the link.
    bool sending() const;
    // The publisher's frames waiting in the queue or on their way to the link.
    std::int64_t queued_frames() const;

    // Its part of the stream's status: forwarding, reconnecting, why the
    // latest attempt failed and when the next one is due.
    void add_status(StreamSnapshot& stream) const;

    // The steps of its job, run by RelayJob. An opening enters a new link
    // and queues the stored metadata and headers; a rebuild reconnects the
    // link and queues the stored headers and metadata.
    boost::asio::awaitable<RelayJob::Outcome> _connect_to_twitch(RelayJob& job);
    boost::asio::awaitable<RelayJob::Outcome> _reconnect_to_twitch(RelayJob& job);
    // Whether the relay is worth another attempt.
    bool wanted() const { return host_.relay_wanted(stream_id_); }
    // The job's loop has ended.
    void job_ended(const RelayJob& job);

private:
    struct Connection;

    double now() const { return tools_.clock.wall_seconds(); }
    void start_job(RelayJob::Kind kind);
    void _handle_connection_failure();
    void enter(std::shared_ptr<RelayLink> link, const RelayEndpoint& target);
    void drop_if(const std::shared_ptr<RelayLink>& link);
    void disconnect_later(std::shared_ptr<RelayLink> link);
    // Keeps why an attempt failed: the thrown text, else the link's own
    // reason, else `fallback`.
    void note_failure(const std::string& thrown, const std::shared_ptr<RelayLink>& link, const char* fallback);
    // One connect of an opening or reconnect of a rebuild on `link` (which
    // the attempt may make). Empty when it succeeded and the step goes on;
    // otherwise how the step ends: no_retry when the job was cancelled
    // meanwhile, retry after a failure, which is logged and kept as the last
    // failure, with the link dropped and disconnected.
    boost::asio::awaitable<std::optional<RelayJob::Outcome>> attempt(RelayJob& job, bool rebuild,
                                                                     boost::asio::awaitable<bool> connect,
                                                                     const std::shared_ptr<RelayLink>& link);
    void queue_initial_messages();
    // The frames kept while opening follow the headers and metadata.
    void send_backlog();
    void stop_keeping();
    void queue_rebuild_messages();
    // `self` keeps the relay while its pump runs.
    boost::asio::awaitable<void> pump(std::shared_ptr<StreamRelay> self, std::shared_ptr<Connection> connection);
    void after_send(Connection& connection, const QueuedMessage& message, bool ok);
    // Sends a counted message without the pump; false when the link cannot without a wait.
    bool send_now(Connection& connection, const QueuedMessage& message);

    RelayHost& host_;
    const RelayTools& tools_;
    RelayCounters& counters_;
    std::string stream_id_;
    std::shared_ptr<RelayJob> job_;
    std::shared_ptr<Connection> connection_;
    std::optional<std::string> last_failure_;  // cleared by an attempt that succeeds
    bool keeping_ = false;  // an opening job runs: frames not forwarded go to the backlog
    bool backlog_capped_ = false;  // the cap was logged in this opening
    OpeningBacklog backlog_;
    std::vector<relay::RelayMedia> sending_now_;  // send_now's, kept for its capacity
};

// One entered link and what is on its way to it.
struct StreamRelay::Connection {
    // The timestamps start at 0 with every link a stream enters.
    Connection(std::shared_ptr<RelayLink> link_, const RelayEndpoint& target_, std::uint64_t entered_, double now_wall,
               bool video_has_keyframes)
        : link(std::move(link_)), target(target_), entered(entered_) {
        restart(now_wall, video_has_keyframes);
    }

    // A new or rebuilt connection: timestamps from 0, video from a keyframe.
    void restart(double now_wall, bool video_has_keyframes) {
        timeline.restart(now_wall);
        gate.cut(video_has_keyframes);
    }
    void clear() {
        queue.clear();
        queued_bytes = 0;
    }

    std::shared_ptr<RelayLink> link;
    RelayEndpoint target;
    std::uint64_t entered = 0;
    // Replaces `_stream_pts_offset`, `_stream_pts_last` and `_relay_started_at`.
    ForwardTimeline timeline;
    // The one place where video resumes at a keyframe after a cut: this
    // relay's (re)opening, or a skip to live in the buffer.
    buffer::KeyframeGate gate;

    std::deque<QueuedMessage> queue;
    std::size_t queued_bytes = 0;
    std::int64_t frames_in_flight = 0;  // of the publisher, handed to the link and not yet sent
    bool pumping = false;
    bool closed = false;       // the link left the relay: the pump ends
    bool held = false;         // a rebuild runs: frames are not queued
    bool overflowing = false;  // a "queue full" warning was logged
};

}  // namespace tarvolin::controller
