// A stream's relay and its send queue: released frames get their continuous
// timestamp and join the queue; one pump per link writes the queue in order
// and counts failed video sends; a link that has become disconnected is
// rebuilt at once.

#include "server/controller/stream_relay.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/controller/media_tags.hpp"
#include "server/controller/status_report.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::controller {
namespace {

// Frames one pump step hands the relay together, at most.
constexpr std::size_t kFramesPerSend = 64;

}  // namespace

StreamRelay::StreamRelay(RelayHost& host, const RelayTools& tools, RelayCounters& counters, std::string stream_id)
    : host_(host), tools_(tools), counters_(counters), stream_id_(std::move(stream_id)) {}

std::shared_ptr<RelayLink> StreamRelay::link() const { return connection_ ? connection_->link : nullptr; }

bool StreamRelay::usable() const { return connection_ && connection_->link->is_connected() && !connection_->held; }

std::uint64_t StreamRelay::entry_order() const { return connection_ ? connection_->entered : 0; }

const RelayEndpoint* StreamRelay::target() const { return connection_ ? &connection_->target : nullptr; }

std::shared_ptr<RelayLink> StreamRelay::drop() {
    if (!connection_) return nullptr;
    std::shared_ptr<Connection> dropped = std::move(connection_);
    dropped->closed = true;
    dropped->clear();
    return dropped->link;
}

void StreamRelay::drop_if(const std::shared_ptr<RelayLink>& link) {
    if (connection_ && connection_->link == link) drop();
}

void StreamRelay::forward(const buffer::Packet& frame) {
    const Medium medium = frame.media_type;
    Connection& connection = *connection_;
    // Every cut resumes video at a keyframe here: a new or rebuilt link, and
    // a skip to live in the buffer (counted on its frames).
    const buffer::KeyframeGate::Verdict verdict = connection.gate.admit(frame, host_.video_has_keyframes(stream_id_));
    if (verdict == buffer::KeyframeGate::Verdict::turned_away) return;
    ForwardTimeline& timeline = connection.timeline;
    const bool video = medium == Medium::video;
    const TimelineFrame stamped{.medium = medium,
                                .pts = frame.pts,
                                .composition_ms = video ? frame.composition_ms : 0,
                                .keyframe = frame.resumes_video(),
                                .after_cut = verdict == buffer::KeyframeGate::Verdict::first_after_cut};
    // The first medium's frame sets the origin of both: the other
    // medium's first frame still reports the offset it goes by.
    const bool first_of_medium = frame.pts && medium != Medium::data && !timeline.last(medium);
    ForwardTimestamp stamp = timeline.next(stamped, now());
    if (stamp.before_cut) {
        // From the span a cut left out; a decoder configuration is still needed.
        if (!frame.sequence_header) return;
        stamp.ts = static_cast<std::uint32_t>(timeline.last(medium).value_or(0));
    }
    if (medium == Medium::data) {
        queue(QueuedMessage(Medium::data, frame.data, stamp.ts, true));
        return;
    }
    const char* name = video ? "Video" : "Audio";
    if (stamp.offset_set || first_of_medium) {
        controller_log()->info("{} PTS offset set: {}ms (stream: {})", name,
                               timeline.offset(medium).value_or(frame.pts.value_or(0)), stream_id_);
    }
    if (stamp.regressed_from) {
        controller_log()->debug("{} PTS regression detected (incoming ts={}, last={}); re-anchored to {} (stream: {})",
                                name, *stamp.regressed_from, stamp.last, stamp.ts, stream_id_);
    }
    QueuedMessage message(medium, frame.data, stamp.ts, true);
    message.frame = !frame.sequence_header;
    queue(std::move(message));
}

void StreamRelay::not_forwarded(const buffer::PacketPtr& frame) {
    const Medium medium = frame->media_type;
    if (keeping_ && !backlog_.keep(frame) && !backlog_capped_) {
        backlog_capped_ = true;
        controller_log()->warn("Frames held while the relay opens passed {} MiB or {} messages; the relay starts at "
                               "the next keyframe (stream: {})",
                               OpeningBacklog::kMaxBytes >> 20, OpeningBacklog::kMaxFrames, stream_id_);
    }
    if (medium == Medium::data || !connection_ || connection_->link->is_connected() || job_) return;
    // The link has lost its connection (a failed send, or the end of stream
    // its reader saw): the dropped frames count, and the rebuild starts now.
    if (medium == Medium::video) ++counters_.fail_count;
    _handle_connection_failure();
}

bool OpeningBacklog::keep(const buffer::PacketPtr& frame) {
    if (frame->media_type == Medium::video && frame->resumes_video()) clear();
    else if (frames_.empty()) return true;  // waits for a keyframe
    frames_.push_back(frame);
    bytes_ += frame->size();
    if (bytes_ <= kMaxBytes && frames_.size() <= kMaxFrames) return true;
    clear();
    return false;
}

std::vector<buffer::PacketPtr> OpeningBacklog::take() {
    bytes_ = 0;
    return std::exchange(frames_, {});
}

void OpeningBacklog::clear() {
    frames_.clear();
    bytes_ = 0;
}

void StreamRelay::send_backlog() {
    std::vector<buffer::PacketPtr> frames = backlog_.take();
    stop_keeping();
    if (!frames.empty()) {
        controller_log()->info("Sending {} frames held while the relay opened (stream: {})", frames.size(), stream_id_);
    }
    for (const buffer::PacketPtr& frame : frames) {
        if (!usable()) break;
        forward(*frame);
    }
}

void StreamRelay::stop_keeping() {
    keeping_ = false;
    backlog_capped_ = false;
    backlog_.clear();
}

bool StreamRelay::sending() const { return connection_ && (connection_->pumping || !connection_->queue.empty()); }

std::int64_t StreamRelay::queued_frames() const {
    if (!connection_) return 0;
    return connection_->frames_in_flight + std::count_if(connection_->queue.begin(), connection_->queue.end(),
                                                         [](const QueuedMessage& message) { return message.frame; });
}

void StreamRelay::queue(QueuedMessage message) {
    if (!connection_) return;
    std::shared_ptr<Connection> connection = connection_;
    const std::size_t size = message.data ? message.data->size() : 0;
    if (message.counted && (connection->queued_bytes + size > kMaxQueuedBytes ||
                            connection->queue.size() >= kMaxQueuedMessages)) {
        if (!connection->overflowing) {
            connection->overflowing = true;
            controller_log()->warn("Forwarding target is not keeping up, dropping frames (stream: {})", stream_id_);
        }
        return;
    }
    if (connection->overflowing && connection->queued_bytes < kMaxQueuedBytes / 2) connection->overflowing = false;
    // Nothing ahead of it: written at once where the link can without a wait.
    if (message.counted && !connection->pumping && connection->queue.empty() && send_now(*connection, message)) return;
    connection->queued_bytes += size;
    connection->queue.push_back(std::move(message));
    if (!connection->pumping) {
        connection->pumping = true;
        host_.spawn(pump(shared_from_this(), connection));
    }
}

bool StreamRelay::send_now(Connection& connection, const QueuedMessage& message) {
    sending_now_.clear();
    sending_now_.push_back({.medium = message.medium, .data = message.data, .timestamp = message.timestamp});
    const std::optional<std::size_t> sent = connection.link->send_media_now(sending_now_);
    sending_now_.clear();
    if (!sent) return false;
    after_send(connection, message, *sent == 1);
    return true;
}

asio::awaitable<void> StreamRelay::pump(std::shared_ptr<StreamRelay> self, std::shared_ptr<Connection> connection) {
    // A spawn runs at once on the loop: wait for the end of the current
    // handler, so that the frames one read or one post brings are queued
    // before the first send and leave together.
    co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
    while (!connection->closed && !connection->queue.empty()) {
        if (connection->queue.front().counted) {
            // The frames queued meanwhile (what the last posts brought) go
            // out together, in one gathered write where the relay can.
            std::vector<QueuedMessage> frames;
            std::vector<relay::RelayMedia> media;
            const std::size_t batch = std::min(connection->queue.size(), kFramesPerSend);
            frames.reserve(batch);
            media.reserve(batch);
            while (!connection->queue.empty() && connection->queue.front().counted && frames.size() < kFramesPerSend) {
                QueuedMessage& message = connection->queue.front();
                connection->queued_bytes -= message.data ? message.data->size() : 0;
                media.push_back({.medium = message.medium, .data = message.data, .timestamp = message.timestamp});
                frames.push_back(std::move(message));
                connection->queue.pop_front();
            }
            std::size_t sent = 0;
            // Frames on their way wait (behind a stalled target, maybe long).
            connection->frames_in_flight =
                std::count_if(frames.begin(), frames.end(), [](const QueuedMessage& m) { return m.frame; });
            try {
                sent = co_await connection->link->send_media(std::move(media));
            } catch (const std::exception& e) {
                connection->frames_in_flight = 0;
                if (is_cancellation(std::current_exception())) throw;
                controller_log()->error("Error sending to relay: {}", e.what());
            }
            connection->frames_in_flight = 0;
            for (std::size_t i = 0; i < frames.size() && !connection->closed; ++i) {
                after_send(*connection, frames[i], i < sent);
                if (i < sent) continue;
                // Still connected after a failure: the frames behind it are
                // tried in turn, as if they had not left the queue.
                if (connection->link->is_connected()) {
                    for (std::size_t j = frames.size(); j-- > i + 1;) {
                        connection->queued_bytes += frames[j].data ? frames[j].data->size() : 0;
                        connection->queue.push_front(std::move(frames[j]));
                    }
                }
                break;
            }
            continue;
        }
        QueuedMessage message = std::move(connection->queue.front());
        connection->queue.pop_front();
        connection->queued_bytes -= message.data ? message.data->size() : 0;
        bool ok = false;
        try {
            if (message.metadata) {
                ok = co_await connection->link->send_metadata(message.data);
            } else {
                switch (message.medium) {
                    case Medium::video:
                        ok = co_await connection->link->send_video(message.data, message.timestamp);
                        break;
                    case Medium::audio:
                        ok = co_await connection->link->send_audio(message.data, message.timestamp);
                        break;
                    case Medium::data:
                        ok = co_await connection->link->send_data(message.data, message.timestamp);
                        break;
                }
            }
        } catch (const std::exception& e) {
            if (is_cancellation(std::current_exception())) throw;
            controller_log()->error("{}{}", message.error_line.empty() ? "Error sending to relay: " : message.error_line,
                                    e.what());
        }
        if (connection->closed) break;
        after_send(*connection, message, ok);
    }
    connection->pumping = false;
}

void StreamRelay::after_send(Connection& connection, const QueuedMessage& message, bool ok) {
    if (ok) {
        if (!message.sent_line.empty()) controller_log()->info("{}", message.sent_line);
        if (message.frame) host_.frame_sent(stream_id_);
        if (message.counted && message.medium == Medium::video) counters_.fail_count = 0;
        return;
    }
    if (message.counted && message.medium == Medium::video) {
        ++counters_.fail_count;
    } else if (message.counted && message.medium == Medium::audio && counters_.fail_count == 0) {
        controller_log()->debug("Audio send failed, but waiting for video failure confirmation (stream: {})",
                                stream_id_);
    }
    const bool lost = !connection.link->is_connected();
    // What is still queued would fail as well, and must not reach the target
    // ahead of the headers that a rebuild sends first.
    if (lost) connection.clear();
    if (job_) return;
    if (counters_.fail_count >= counters_.max_fails) {
        controller_log()->warn("Video send failed {} times consecutively, triggering reconnection (stream: {})",
                               counters_.fail_count, stream_id_);
    } else if (!lost) {
        return;
    }
    _handle_connection_failure();
}

void StreamRelay::add_status(StreamSnapshot& stream) const {
    stream.last_failure = last_failure_;
    if (connection_) {
        const RelayLink& link = *connection_->link;
        stream.forwarding = link.is_connected() && !connection_->held;
        stream.reconnecting = link.is_reconnecting() || connection_->held;
        stream.reconnect_attempts = link.reconnect_attempts();
        // A target that stopped reading: what is sent waits, nothing airs.
        const std::optional<std::string> stall = stream.forwarding ? link.stall_reason() : std::nullopt;
        if (stall) stream.forwarding = false;
        if (!stream.last_failure) stream.last_failure = stall ? stall : link.last_connection_error();
    }
    if (job_) {
        // A rebuild waits inside the link's own reconnection first.
        std::optional<Clock::SteadyTime> due = job_->next_attempt_at();
        if (!due && connection_) due = connection_->link->next_attempt_at();
        if (due) stream.next_attempt_at = now() + std::chrono::duration<double>(*due - tools_.clock.steady_now()).count();
    }
}

}  // namespace tarvolin::controller
