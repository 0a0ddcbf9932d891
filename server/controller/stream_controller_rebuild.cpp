// Failure handling: a stream whose relay has lost its connection gets one
// rebuild at a time (other streams are not held up). A rebuild reconnects the
// relay, restarts the stream's timestamps and queues its stored headers and
// metadata before any frame. The stream's RelayJob runs the rebuild and, when
// it fails, the openings after growing pauses; when the publisher leaves or
// on stop the job is cancelled, and a relay it no longer owns is
// disconnected.

#include <algorithm>

#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin {
namespace {

// The job lives until its loop has ended, however it ends.
asio::awaitable<void> run_job(std::shared_ptr<RelayJob> job) { co_await job->run(); }

}  // namespace

void StreamController::_handle_connection_failure(const std::string& stream_id) {
    if (StreamState* state = streams_.get(stream_id); state->draining) {
        // The publisher has gone: nothing would be sent after a rebuild.
        if (state->buffer->is_draining()) {
            controller_log()->warn("Relay lost while draining the delay buffer (stream: {})", stream_id);
            state->buffer->cut_drain();
        }
        return;
    }
    if (streams_.get(stream_id)->relay_job) {
        controller_log()->debug("Reconnection already in progress (stream: {})", stream_id);
        return;
    }
    controller_log()->warn("Twitch connection lost, attempting to reconnect (stream: {})...", stream_id);
    _relaying = false;
    _fail_count = 0;
    start_relay_job(stream_id, RelayJob::Kind::rebuild);
}

bool StreamController::any_relay_job() const {
    return std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) { return entry.second.relay_job; });
}

void StreamController::start_relay_job(const std::string& stream_id, RelayJob::Kind kind) {
    auto job = std::make_shared<RelayJob>(*this, stream_id, kind);
    streams_.get(stream_id)->relay_job = job;
    spawn_task(run_job(job), job);
}

void StreamController::cancel_relay_job(const std::string& stream_id) {
    StreamState* state = streams_.get(stream_id);
    if (!state || !state->relay_job) return;
    std::shared_ptr<RelayJob> job = std::move(state->relay_job);
    job->cancel();
}

// Whether a failed opening or rebuild is worth trying again.
bool StreamController::relay_wanted(const std::string& stream_id) const {
    const StreamState* state = streams_.get(stream_id);
    if (!state || !state->connected || !_running) return false;
    if (!_is_twitch_direct()) return true;
    // The direct mode keeps one relay, for the stream whose buffer runs.
    const bool other_relay = !state->relay && std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) {
        return entry.second.relay != nullptr;
    });
    return !other_relay && (!_twitch_buffer_started_for || *_twitch_buffer_started_for == stream_id);
}

asio::awaitable<RelayJob::Outcome> StreamController::_reconnect_to_twitch(const RelayJob& job) {
    using Outcome = RelayJob::Outcome;
    const std::string& stream_id = job.stream_id();
    const std::shared_ptr<StreamRelay> box = streams_.get(stream_id)->relay;
    if (!box) {
        controller_log()->error("No forwarder instance available for reconnection (stream: {})", stream_id);
        co_return Outcome::no_retry;
    }
    const std::shared_ptr<RelayLink> relay = box->link;
    box->held = true;
    box->clear();

    bool reconnected = false;
    std::string failure;
    try {
        reconnected = co_await relay->reconnect();
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) throw;
        failure = e.what();
    }
    if (job.cancelled()) {
        // Cancelled (publisher gone, or stop): whoever cancelled has dropped
        // the relay, which must not stay connected.
        if (reconnected) disconnect_later(relay);
        co_return Outcome::no_retry;
    }
    if (!failure.empty() || !reconnected) {
        if (!failure.empty()) controller_log()->error("Error during reconnection (stream: {}): {}", stream_id, failure);
        else controller_log()->error("Failed to reconnect after all attempts (stream: {})", stream_id);
        note_relay_failure(stream_id, failure, relay, "Failed to reconnect");
        _relaying = false;
        drop_relay(stream_id, relay);
        disconnect_later(relay);
        co_return Outcome::retry;
    }
    controller_log()->info("Successfully reconnected (stream: {})", stream_id);
    streams_.get(stream_id)->last_failure.reset();
    _relaying = true;
    _reset_relay_baselines();
    box->restart(now(), streams_.get(stream_id)->video_keyframes);
    queue_rebuild_messages(stream_id);
    box->held = false;
    co_return Outcome::opened;
}

// After a rebuild the headers go first and the metadata last.
void StreamController::queue_rebuild_messages(const std::string& stream_id) {
    struct Row {
        SharedBytes data;
        Medium medium;
        bool metadata;  // sent as the metadata, rewritten for the target
        const char* line;
    };
    const bool direct = _is_twitch_direct();
    const StreamState& stored = *streams_.get(stream_id);
    const SharedBytes none;
    const Row rows[] = {
        {stored.video_init, Medium::video, false, "Resending video sequence header"},
        {direct ? stored.audio_init : none, Medium::audio, false, "Resending AAC audio sequence header"},
        {direct ? stored.audio_init_ex : none, Medium::audio, false, "Resending Enhanced RTMP audio sequence header"},
        {direct ? none : stored.audio_init, Medium::audio, false,
         "Resending AAC audio sequence header for custom RTMP"},
        {stored.metadata, Medium::data, true, "Resending metadata"},
        // Not rewritten: it is no onMetaData.
        {direct ? stored.expect_media : none, Medium::data, false, "Resending VOD track announcement"},
    };
    for (const Row& row : rows) {
        if (!row.data) continue;
        controller_log()->info("{} (stream: {})", row.line, stream_id);
        QueuedMessage message(row.medium, row.metadata ? metadata_for_target(row.data) : row.data);
        message.metadata = row.metadata;
        queue_message(stream_id, std::move(message));
    }
}

}  // namespace tarvolin
