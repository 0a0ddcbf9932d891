// Failure handling: a relay whose link has lost its connection gets one
// rebuild at a time (other streams are not held up). A rebuild reconnects the
// link, restarts its timestamps and queues the stored headers and metadata
// before any frame. The relay's RelayJob runs the rebuild and, when it fails,
// the openings after growing pauses; when the publisher leaves or on stop the
// job is cancelled, and a link it no longer owns is disconnected.

#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::controller {
namespace {

// The relay lives until its job's loop has ended, however it ends.
asio::awaitable<void> run_job(std::shared_ptr<StreamRelay> relay, RelayJob& job) { co_await job.run(); }

}  // namespace

void StreamRelay::_handle_connection_failure() {
    // The publisher has gone: nothing would be sent after a rebuild.
    if (host_.lost_after_departure(stream_id_)) return;
    if (job_) {
        controller_log()->debug("Reconnection already in progress (stream: {})", stream_id_);
        return;
    }
    controller_log()->warn("Twitch connection lost, attempting to reconnect (stream: {})...", stream_id_);
    counters_.relaying = false;
    counters_.fail_count = 0;
    start_job(RelayJob::Kind::rebuild);
}

void StreamRelay::start_job(RelayJob::Kind kind) {
    stop_keeping();
    keeping_ = kind == RelayJob::Kind::opening;
    auto job = std::make_shared<RelayJob>(*this, tools_, kind);
    job_ = job;
    host_.spawn(run_job(shared_from_this(), *job), job);
}

void StreamRelay::cancel_job() {
    stop_keeping();
    if (!job_) return;
    std::shared_ptr<RelayJob> job = std::move(job_);
    job->cancel();
}

void StreamRelay::job_ended(const RelayJob& job) {
    if (job_.get() != &job) return;
    job_.reset();
    stop_keeping();
}

asio::awaitable<RelayJob::Outcome> StreamRelay::_reconnect_to_twitch(RelayJob& job) {
    using Outcome = RelayJob::Outcome;
    const std::string& stream_id = stream_id_;
    const std::shared_ptr<Connection> rebuilt = connection_;
    if (!rebuilt) {
        controller_log()->error("No forwarder instance available for reconnection (stream: {})", stream_id);
        co_return Outcome::no_retry;
    }
    const std::shared_ptr<RelayLink> relay = rebuilt->link;
    rebuilt->held = true;
    rebuilt->clear();

    asio::awaitable<bool> reconnect = relay->reconnect();
    const std::optional<Outcome> ended = co_await attempt(job, true, std::move(reconnect), relay);
    if (ended) co_return *ended;
    controller_log()->info("Successfully reconnected (stream: {})", stream_id);
    last_failure_.reset();
    counters_.relaying = true;
    host_.relay_rebuilt();
    rebuilt->restart(now(), host_.video_has_keyframes(stream_id));
    queue_rebuild_messages();
    rebuilt->held = false;
    co_return Outcome::opened;
}

// After a rebuild the headers go first and the metadata last.
void StreamRelay::queue_rebuild_messages() {
    struct Row {
        SharedBytes data;
        Medium medium;
        bool metadata;  // sent as the metadata, rewritten for the target
        const char* line;
    };
    const bool direct = host_.is_twitch_direct();
    const StoredMessages stored = host_.stored(stream_id_);
    const SharedBytes none;
    const Row rows[] = {
        {stored.video_init, Medium::video, false, "Resending video sequence header"},
        {direct ? stored.audio_init : none, Medium::audio, false, "Resending AAC audio sequence header"},
        {direct ? stored.audio_init_ex : none, Medium::audio, false, "Resending Enhanced RTMP audio sequence header"},
        {direct ? none : stored.audio_init, Medium::audio, false, "Resending AAC audio sequence header for custom RTMP"},
        {stored.metadata, Medium::data, true, "Resending metadata"},
        // Not rewritten: it is no onMetaData.
        {direct ? stored.expect_media : none, Medium::data, false, "Resending VOD track announcement"},
    };
    for (const Row& row : rows) {
        if (!row.data) continue;
        controller_log()->info("{} (stream: {})", row.line, stream_id_);
        QueuedMessage message(row.medium, row.metadata ? metadata_for_target(row.data, direct) : row.data);
        message.metadata = row.metadata;
        queue(std::move(message));
    }
}

}  // namespace tarvolin::controller
