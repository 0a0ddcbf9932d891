// A relay's opening: one attempt connects a new link towards the target the
// controller names, enters it only after a successful connect (timestamps
// from 0, a fresh send queue) and queues the stored metadata and sequence
// headers ahead of any frame. The onMetaData a target gets is rewritten for
// the platform's VOD audio track in the Twitch direct mode.

#include <fmt/format.h>

#include "server/metadata/metadata_rewriter.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::controller {
namespace {

asio::awaitable<void> disconnect_relay(std::shared_ptr<RelayLink> relay) { co_await relay->disconnect(); }

// Builds the link inside the attempt, so a target it cannot use fails the
// attempt like a refused connect.
asio::awaitable<bool> make_and_connect(const RelayFactory& factory, asio::io_context& io, RelayEndpoint endpoint,
                                       std::shared_ptr<RelayLink>& link) {
    link = factory(io, endpoint);
    co_return co_await link->connect();
}

}  // namespace

SharedBytes metadata_for_target(const SharedBytes& stored, bool twitch_direct) {
    if (!twitch_direct || !stored) return stored;
    return share_bytes(metadata::MetadataRewriter::_modify_audio_track_metadata(*stored));
}

void StreamRelay::open() {
    if (!job_) start_job(RelayJob::Kind::opening);
}

// Where `_connect_to_twitch` begins by resolving the target, the controller
// does it (`target_for`): the settings and the ingest connections are its own.
asio::awaitable<RelayJob::Outcome> StreamRelay::_connect_to_twitch(RelayJob& job) {
    using Outcome = RelayJob::Outcome;
    const std::optional<RelayDestination> target = host_.target_for(stream_id_);
    if (!target) co_return Outcome::no_retry;

    co_await host_.clear_way_to(target->endpoint);
    std::shared_ptr<RelayLink> relay;
    asio::awaitable<bool> connect = make_and_connect(tools_.relay_factory, tools_.io, target->endpoint, relay);
    const std::optional<Outcome> ended = co_await attempt(job, false, std::move(connect), relay);
    if (ended) co_return *ended;
    enter(relay, target->endpoint);
    last_failure_.reset();
    controller_log()->info("Forwarding enabled (stream: {}, orientation: {})", stream_id_, target->orientation);
    queue_initial_messages();
    send_backlog();
    co_return Outcome::opened;
}

asio::awaitable<std::optional<RelayJob::Outcome>> StreamRelay::attempt(RelayJob& job, bool rebuild,
                                                                      asio::awaitable<bool> connect,
                                                                      const std::shared_ptr<RelayLink>& link) {
    bool succeeded = false;
    std::string failure;
    try {
        succeeded = co_await std::move(connect);
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) throw;
        failure = e.what();
    }
    if (job.cancelled()) {
        // The publisher left or the controller stopped meanwhile: whoever
        // cancelled has dropped the stream's link, and this one must not
        // stay connected.
        if (succeeded) disconnect_later(link);
        co_return RelayJob::Outcome::no_retry;
    }
    if (succeeded && failure.empty()) co_return std::nullopt;
    if (rebuild) {
        if (!failure.empty()) controller_log()->error("Error during reconnection (stream: {}): {}", stream_id_, failure);
        else controller_log()->error("Failed to reconnect after all attempts (stream: {})", stream_id_);
        // The job's retries continue the link's series where it stopped.
        job.continue_series_after(link->reconnect_attempts());
        counters_.relaying = false;
    } else {
        if (!failure.empty()) controller_log()->error("Error connecting (stream: {}): {}", stream_id_, failure);
        else controller_log()->error("Failed to connect (stream: {})", stream_id_);
    }
    note_failure(failure, link, rebuild ? "Failed to reconnect" : "Failed to connect");
    // A failed opening also ends the link the stream had before; a failed
    // rebuild drops its own link only if the relay still holds it.
    if (rebuild) {
        drop_if(link);
        disconnect_later(link);
    } else if (auto old = drop()) {
        disconnect_later(old);
    }
    co_return RelayJob::Outcome::retry;
}

// A new link goes behind those entered before it, with a fresh send queue
// and timestamps from 0.
void StreamRelay::enter(std::shared_ptr<RelayLink> link, const RelayEndpoint& target) {
    if (connection_ && connection_->link != link) disconnect_later(drop());
    connection_ = std::make_shared<Connection>(std::move(link), target, ++counters_.relays_entered, now(),
                                               host_.video_has_keyframes(stream_id_));
}

void StreamRelay::disconnect_later(std::shared_ptr<RelayLink> link) {
    if (link) host_.spawn(disconnect_relay(std::move(link)));
}

void StreamRelay::note_failure(const std::string& thrown, const std::shared_ptr<RelayLink>& link,
                               const char* fallback) {
    std::optional<std::string> reason = thrown.empty() ? std::nullopt : std::optional<std::string>(thrown);
    if (!reason && link) reason = link->last_connection_error();
    last_failure_ = reason.value_or(fallback);
}

void StreamRelay::queue_initial_messages() {
    struct Row {
        SharedBytes data;
        Medium medium;
        bool metadata;  // sent as the metadata, rewritten for the target
        const char* before;  // each line continues with " (stream: <id>)"
        const char* after;
        const char* error;
    };
    const bool direct = host_.is_twitch_direct();
    const StoredMessages stored = host_.stored(stream_id_);
    const SharedBytes none;
    const SharedBytes& aac = stored.audio_init;
    const Row rows[] = {
        {stored.metadata, Medium::data, true, "Sending stored metadata", "Metadata sent successfully",
         "Error sending metadata: "},
        // The VOD track's announcement follows the metadata, unchanged.
        {direct ? stored.expect_media : none, Medium::data, false, "Sending stored VOD track announcement",
         "VOD track announcement sent successfully", "Error sending VOD track announcement: "},
        {stored.video_init, Medium::video, false, "Sending video sequence header",
         "Video sequence header sent successfully", "Error sending video sequence header: "},
        {direct ? aac : none, Medium::audio, false, "Sending AAC audio sequence header",
         "AAC audio sequence header sent successfully", "Error sending AAC audio sequence header: "},
        {direct ? stored.audio_init_ex : none, Medium::audio, false,
         "Sending Enhanced RTMP audio sequence header", "Enhanced RTMP audio sequence header sent successfully",
         "Error sending Enhanced RTMP audio sequence header: "},
        // A custom target never gets the Enhanced header; its AAC header may
        // be the one converted from it.
        {direct ? none : aac, Medium::audio, false, "Sending AAC audio sequence header for custom RTMP",
         "AAC audio sequence header sent successfully", "Error sending AAC audio sequence header: "},
    };
    for (const Row& row : rows) {
        if (!row.data) continue;
        controller_log()->info("{} (stream: {})", row.before, stream_id_);
        QueuedMessage message(row.medium, row.metadata ? metadata_for_target(row.data, direct) : row.data, 0, false,
                              fmt::format("{} (stream: {})", row.after, stream_id_), row.error);
        message.metadata = row.metadata;
        queue(std::move(message));
    }
}

}  // namespace tarvolin::controller
