// Forwarding: frames released by a buffer reach the loop (posted by the
// buffer's callback), get their continuous timestamp and join the relay's
// ordered send queue. One pump per relay writes the queue in order and counts
// failed video sends; a relay that has become disconnected is rebuilt at once.

#include <algorithm>

#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin {
namespace {

// Frames one pump step hands the relay together, at most.
constexpr std::size_t kFramesPerSend = 64;

}  // namespace

std::shared_ptr<RelayLink> StreamController::relay_of(const std::string& stream_id) const {
    const StreamState* state = streams_.get(stream_id);
    return state && state->relay ? state->relay->link : nullptr;
}

std::vector<std::pair<std::string, std::shared_ptr<RelayLink>>> StreamController::relays_in_entry_order() const {
    std::vector<std::pair<std::uint64_t, std::pair<std::string, std::shared_ptr<RelayLink>>>> entered;
    for (const auto& [stream_id, state] : streams_) {
        if (state.relay) entered.push_back({state.relay->entered, {stream_id, state.relay->link}});
    }
    std::sort(entered.begin(), entered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::shared_ptr<RelayLink>>> relays;
    for (auto& [order, relay] : entered) relays.push_back(std::move(relay));
    return relays;
}

// A connected relay whose queue takes messages (not held by a rebuild).
bool StreamController::relay_usable(const std::string& stream_id) const {
    const StreamState* state = streams_.get(stream_id);
    return state && state->relay && state->relay->link->is_connected() && !state->relay->held;
}

void StreamController::_send_video(const std::string& stream_id, const PacketPtr& frame) {
    ++_tx_count;
    hand_off(stream_id, frame);
}

// Data messages travel in the audio queue.
void StreamController::_send_audio(const std::string& stream_id, const PacketPtr& frame) { hand_off(stream_id, frame); }

void StreamController::hand_off(const std::string& stream_id, const PacketPtr& frame) {
    const Medium medium = frame->media_type;
    const bool video = medium == Medium::video;
    // A header travelling in band, or a data message, is no frame of the session's counts.
    if (frame->is_frame() && !frame->sequence_header) ++session_frames_handed_;
    if (_event_loop && relay_usable(stream_id)) {
        StreamState& state = *streams_.get(stream_id);
        StreamRelay& box = *state.relay;
        // Every cut resumes video at a keyframe here: a new or rebuilt relay,
        // and a skip to live in the buffer (counted on its frames).
        const KeyframeGate::Verdict verdict = box.gate.admit(*frame, state.video_keyframes);
        if (verdict == KeyframeGate::Verdict::turned_away) return;
        if (medium == Medium::data) {
            forward_data(stream_id, box, frame);
            return;
        }
        ForwardTimeline& timeline = box.timeline;
        // The first medium's frame sets the origin of both: the other
        // medium's first frame still reports the offset it goes by.
        const bool first_of_medium = frame->pts && !timeline.last(medium);
        const ForwardTimestamp stamp =
            timeline.next(medium, frame->pts, now(), verdict == KeyframeGate::Verdict::first_after_cut);
        const char* name = video ? "Video" : "Audio";
        if (stamp.offset_set || first_of_medium) {
            controller_log()->info("{} PTS offset set: {}ms (stream: {})", name,
                                   timeline.offset(medium).value_or(frame->pts.value_or(0)), stream_id);
        }
        if (stamp.regressed_from) {
            controller_log()->debug("{} PTS regression detected (incoming ts={}, last={}); re-anchored to {} (stream: {})",
                                    name, *stamp.regressed_from, stamp.last, stamp.ts, stream_id);
        }
        QueuedMessage message(medium, frame->data, stamp.ts, true);
        message.frame = !frame->sequence_header;
        queue_message(stream_id, std::move(message));
        return;
    }
    if (medium == Medium::data) return;

    const auto relay = relay_of(stream_id);
    if (video && _tx_count % 100 == 1) {
        controller_log()->debug("Video not forwarded: stream_id={}, has_relay={}, connected={}, loop={}", stream_id,
                                text::format_bool(relay != nullptr), text::format_bool(relay && relay->is_connected()),
                                text::format_bool(_event_loop != nullptr));
    }
    if (!relay || relay->is_connected() || streams_.get(stream_id)->relay_job) return;
    // The relay has lost its connection (a failed send, or the end of stream
    // its reader saw): the dropped frames count, and the rebuild starts now.
    if (video) ++_fail_count;
    _handle_connection_failure(stream_id);
}

void StreamController::queue_message(const std::string& stream_id, QueuedMessage message) {
    const StreamState* state = streams_.get(stream_id);
    if (!state || !state->relay) return;
    std::shared_ptr<StreamRelay> box = state->relay;
    const std::size_t size = message.data ? message.data->size() : 0;
    if (message.counted && (box->queued_bytes + size > StreamRelay::MAX_QUEUED_BYTES ||
                            box->queue.size() >= StreamRelay::MAX_QUEUED_MESSAGES)) {
        if (!box->overflowing) {
            box->overflowing = true;
            controller_log()->warn("Forwarding target is not keeping up, dropping frames (stream: {})", stream_id);
        }
        return;
    }
    if (box->overflowing && box->queued_bytes < StreamRelay::MAX_QUEUED_BYTES / 2) box->overflowing = false;
    box->queued_bytes += size;
    box->queue.push_back(std::move(message));
    if (!box->pumping) {
        box->pumping = true;
        spawn_task(pump(stream_id, box));
    }
}

asio::awaitable<void> StreamController::pump(std::string stream_id, std::shared_ptr<StreamRelay> box) {
    // A spawn runs at once on the loop: wait for the end of the current
    // handler, so that the frames one read or one post brings are queued
    // before the first send and leave together.
    co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
    while (!box->closed && !box->queue.empty()) {
        if (box->queue.front().counted) {
            // The frames queued meanwhile (what the last posts brought) go
            // out together, in one gathered write where the relay can.
            std::vector<QueuedMessage> frames;
            std::vector<RelayMedia> media;
            const std::size_t batch = std::min(box->queue.size(), kFramesPerSend);
            frames.reserve(batch);
            media.reserve(batch);
            while (!box->queue.empty() && box->queue.front().counted && frames.size() < kFramesPerSend) {
                QueuedMessage& message = box->queue.front();
                box->queued_bytes -= message.data ? message.data->size() : 0;
                media.push_back({.medium = message.medium, .data = message.data, .timestamp = message.timestamp});
                frames.push_back(std::move(message));
                box->queue.pop_front();
            }
            std::size_t sent = 0;
            try {
                sent = co_await box->link->send_media(std::move(media));
            } catch (const std::exception& e) {
                if (is_cancellation(std::current_exception())) throw;
                controller_log()->error("Error sending to relay: {}", e.what());
            }
            for (std::size_t i = 0; i < frames.size() && !box->closed; ++i) {
                after_send(stream_id, *box, frames[i], i < sent);
                if (i < sent) continue;
                // Still connected after a failure: the frames behind it are
                // tried in turn, as if they had not left the queue.
                if (box->link->is_connected()) {
                    for (std::size_t j = frames.size(); j-- > i + 1;) {
                        box->queued_bytes += frames[j].data ? frames[j].data->size() : 0;
                        box->queue.push_front(std::move(frames[j]));
                    }
                }
                break;
            }
            continue;
        }
        QueuedMessage message = std::move(box->queue.front());
        box->queue.pop_front();
        box->queued_bytes -= message.data ? message.data->size() : 0;
        bool ok = false;
        try {
            if (message.metadata) {
                ok = co_await box->link->send_metadata(message.data);
            } else {
                switch (message.medium) {
                    case Medium::video: ok = co_await box->link->send_video(message.data, message.timestamp); break;
                    case Medium::audio: ok = co_await box->link->send_audio(message.data, message.timestamp); break;
                    case Medium::data: ok = co_await box->link->send_data(message.data, message.timestamp); break;
                }
            }
        } catch (const std::exception& e) {
            if (is_cancellation(std::current_exception())) throw;
            controller_log()->error("{}{}", message.error_line.empty() ? "Error sending to relay: " : message.error_line,
                                    e.what());
        }
        if (box->closed) break;
        after_send(stream_id, *box, message, ok);
    }
    box->pumping = false;
}

void StreamController::after_send(const std::string& stream_id, StreamRelay& box, const QueuedMessage& message,
                                  bool ok) {
    if (ok) {
        if (!message.sent_line.empty()) controller_log()->info("{}", message.sent_line);
        if (message.frame) ++session_frames_sent_;
        if (message.counted && message.medium == Medium::video) _fail_count = 0;
        return;
    }
    if (message.counted && message.medium == Medium::video) {
        ++_fail_count;
    } else if (message.counted && message.medium == Medium::audio && _fail_count == 0) {
        controller_log()->debug("Audio send failed, but waiting for video failure confirmation (stream: {})",
                                stream_id);
    }
    const bool lost = !box.link->is_connected();
    // What is still queued would fail as well, and must not reach the target
    // ahead of the headers that a rebuild sends first.
    if (lost) box.clear();
    if (streams_.get(stream_id)->relay_job) return;
    if (_fail_count >= _max_fails) {
        controller_log()->warn("Video send failed {} times consecutively, triggering reconnection (stream: {})",
                               _fail_count, stream_id);
    } else if (!lost) {
        return;
    }
    _handle_connection_failure(stream_id);
}

}  // namespace tarvolin
