// Failure handling: a stream whose relay has lost its connection gets one
// rebuild at a time (other streams are not held up). A rebuild reconnects the
// relay, restarts the stream's timestamps and queues its stored headers and
// metadata before any frame; when the rebuild or an opening fails, the
// controller tries again after a pause for as long as the publisher stays.
// Openings, rebuilds and waits end when their publisher leaves or on stop, and
// a relay they no longer own is disconnected.

#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin {

void StreamController::_handle_connection_failure(const std::string& stream_id) {
    if (_relay_jobs.contains(stream_id)) {
        controller_log()->debug("Reconnection already in progress (stream: {})", stream_id);
        return;
    }
    controller_log()->warn("Twitch connection lost, attempting to reconnect (stream: {})...", stream_id);
    _relaying = false;
    _fail_count = 0;
    _start_relay_job(stream_id, true);
}

void StreamController::_start_relay_job(const std::string& stream_id, bool rebuild) {
    auto job = std::make_shared<RelayJob>();
    job->id = ++_job_sequence;
    _relay_jobs.set(stream_id, job);
    _spawn_task(_relay_job(stream_id, job->id, rebuild), job);
}

bool StreamController::_job_current(const std::string& stream_id, std::uint64_t job_id) const {
    const auto* job = _relay_jobs.get(stream_id);
    return job && (*job)->id == job_id;
}

void StreamController::_cancel_relay_job(const std::string& stream_id) {
    const auto* entry = _relay_jobs.get(stream_id);
    if (!entry) return;
    std::shared_ptr<RelayJob> job = *entry;
    _relay_jobs.erase(stream_id);
    job->cancel.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> StreamController::_relay_job(std::string stream_id, std::uint64_t job_id, bool rebuild) {
    // However the job ends (cancellation included), it leaves the table.
    struct Leave {
        StreamController* self;
        std::weak_ptr<int> alive;
        const std::string& stream_id;
        std::uint64_t job_id;
        ~Leave() {
            if (alive.lock() && self->_job_current(stream_id, job_id)) self->_relay_jobs.erase(stream_id);
        }
    } leave{this, _alive, stream_id, job_id};

    if (rebuild) {
        const OpenOutcome rebuilt = co_await _reconnect_to_twitch(stream_id, job_id);
        if (rebuilt != OpenOutcome::retry) co_return;
        if (!co_await _wait_before_retry(stream_id, job_id)) co_return;
    }
    for (;;) {
        const OpenOutcome outcome = co_await _connect_to_twitch(stream_id, job_id);
        if (outcome != OpenOutcome::retry) co_return;
        if (!co_await _wait_before_retry(stream_id, job_id)) co_return;
    }
}

asio::awaitable<bool> StreamController::_wait_before_retry(const std::string& stream_id, std::uint64_t job_id) {
    auto still_wanted = [&] {
        const bool* connected = _stream_connected.get(stream_id);
        if (!_job_current(stream_id, job_id) || !connected || !*connected || !_running) return false;
        if (!_is_twitch_direct()) return true;
        // The direct mode keeps one relay, for the stream whose buffer runs.
        const bool other_relay = !_stream_relays.empty() && !_stream_relays.contains(stream_id);
        return !other_relay && (!_twitch_buffer_started_for || *_twitch_buffer_started_for == stream_id);
    };
    if (!still_wanted()) co_return false;
    controller_log()->info("Retrying the forwarding connection in {}s (stream: {})", _relay_retry_seconds, stream_id);
    asio::steady_timer timer(_io);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(_relay_retry_seconds)));
    co_await timer.async_wait(asio::use_awaitable);
    co_return still_wanted();
}

asio::awaitable<StreamController::OpenOutcome> StreamController::_reconnect_to_twitch(const std::string& stream_id,
                                                                                      std::uint64_t job_id) {
    const auto relay = _relay_of(stream_id);
    if (!relay) {
        controller_log()->error("No forwarder instance available for reconnection (stream: {})", stream_id);
        co_return OpenOutcome::no_retry;
    }
    const std::shared_ptr<RelayOutbox> box = *_relay_outboxes.get(stream_id);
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
    if (!_job_current(stream_id, job_id)) {
        // Cancelled (publisher gone, or stop): whoever cancelled has dropped
        // the relay, which must not stay connected.
        if (reconnected) _disconnect_later(relay);
        co_return OpenOutcome::no_retry;
    }
    if (!failure.empty() || !reconnected) {
        if (!failure.empty()) controller_log()->error("Error during reconnection (stream: {}): {}", stream_id, failure);
        else controller_log()->error("Failed to reconnect after all attempts (stream: {})", stream_id);
        _relaying = false;
        _drop_relay(stream_id, relay);
        _disconnect_later(relay);
        co_return OpenOutcome::retry;
    }
    controller_log()->info("Successfully reconnected (stream: {})", stream_id);
    _relaying = true;
    _reset_relay_baselines();
    _stream_timelines.get_or_insert(stream_id).restart(_now());
    _queue_rebuild_messages(stream_id);
    box->held = false;
    co_return OpenOutcome::opened;
}

// After a rebuild the headers go first and the metadata last.
void StreamController::_queue_rebuild_messages(const std::string& stream_id) {
    struct Row {
        const SharedBytes* data;
        OutgoingMessage::Kind kind;
        const char* line;
    };
    using Kind = OutgoingMessage::Kind;
    const bool direct = _is_twitch_direct();
    const SharedBytes* aac = _stream_audio_init.get(stream_id);
    const Row rows[] = {
        {_stream_video_init.get(stream_id), Kind::video, "Resending video sequence header"},
        {direct ? aac : nullptr, Kind::audio, "Resending AAC audio sequence header"},
        {direct ? _stream_audio_init_ex.get(stream_id) : nullptr, Kind::audio,
         "Resending Enhanced RTMP audio sequence header"},
        {direct ? nullptr : aac, Kind::audio, "Resending AAC audio sequence header for custom RTMP"},
        {_stream_metadata.get(stream_id), Kind::metadata, "Resending metadata"},
    };
    for (const Row& row : rows) {
        if (!row.data) continue;
        controller_log()->info("{} (stream: {})", row.line, stream_id);
        _queue_message(stream_id,
                       OutgoingMessage(row.kind, row.kind == Kind::metadata ? _metadata_for_target(*row.data) : *row.data));
    }
}

}  // namespace tarvolin
