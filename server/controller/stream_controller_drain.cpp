// Departures with a delay: the buffer of a publisher that has gone keeps
// releasing on schedule until it is empty, so the end of the broadcast airs;
// then the relay unpublishes. A new relay towards the same target, a stop
// and a lost relay end a drain at once, dropping (and counting) what is left.

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::controller {
namespace {

// How long the last frames of a drain may take to leave the send queue.
constexpr std::chrono::seconds kFlushDeadline{10};

}  // namespace

bool StreamController::start_drain(const std::string& stream_id) {
    StreamState* state = streams_.get(stream_id);
    if (!_running || !state || !state->buffer || !state->buffer_running || !relay_usable(stream_id)) return false;
    const buffer::BufferStats held = state->buffer->stats();
    if (held.video.frames_buffered + held.audio.frames_buffered == 0) return false;
    state->draining = true;
    auto id = std::make_shared<const std::string>(stream_id);
    // Runs on the dispatch thread, or on the thread that cuts the drain: it
    // only logs and posts, behind the batch with the last frames.
    state->buffer->drain([this, io = &io_, id, alive = std::weak_ptr<int>(alive_)](std::int64_t dropped) {
        if (dropped > 0) {
            controller_log()->warn("Delay buffer drain cut short: {} delayed frames dropped (stream: {})", dropped,
                                   *id);
        }
        asio::post(*io, [this, id, alive] {
            if (alive.lock()) end_drain(*id);
        });
    });
    controller_log()->info("Publisher gone: airing the {}ms still held before the relay unpublishes (stream: {})",
                           state->buffer->drain_remaining_ms(), stream_id);
    return true;
}

void StreamController::end_drain(const std::string& stream_id) {
    StreamState* state = streams_.get(stream_id);
    if (!state || !state->draining) return;  // already ended by a cut
    state->draining = false;
    controller_log()->info("Delay buffer drained (stream: {})", stream_id);
    spawn_task(unpublish_after_drain(stream_id));
}

asio::awaitable<void> StreamController::unpublish_after_drain(std::string stream_id) {
    co_await stop_buffer(stream_id);
    StreamState* state = streams_.get(stream_id);
    if (!state || !state->relay || !state->relay->link()) co_return;
    const std::shared_ptr<StreamRelay> relay = state->relay;
    const std::shared_ptr<RelayLink> link = relay->link();
    // The last frames may still wait in the relay's send queue.
    asio::steady_timer timer(io_);
    const auto deadline = std::chrono::steady_clock::now() + kFlushDeadline;
    while (relay->link() == link && relay->sending() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (relay->link() != link) co_return;  // dropped meanwhile (a cut or a stop)
    relay->drop();
    co_await link->disconnect();
    release_stream_if_unneeded(stream_id);
}

asio::awaitable<void> StreamController::cut_drains_towards(const std::string& url, const std::string& key) {
    std::vector<std::pair<std::string, std::shared_ptr<RelayLink>>> cut;
    for (auto& [stream_id, state] : streams_) {
        const RelayEndpoint* target = state.relay ? state.relay->target() : nullptr;
        if (!state.draining || !target || target->server_url != url || target->broadcast_key != key) continue;
        controller_log()->info("A new relay to the same target ends the drain (stream: {})", stream_id);
        state.draining = false;
        state.buffer->cut_drain();
        cut.emplace_back(stream_id, state.relay->drop());
    }
    for (const auto& [stream_id, relay] : cut) {
        // Unpublished before the new relay publishes under the same key.
        co_await relay->disconnect();
        co_await stop_buffer(stream_id);
        release_stream_if_unneeded(stream_id);
    }
}

bool StreamController::end_drain_of_lost_relay(const std::string& stream_id) {
    StreamState* state = streams_.get(stream_id);
    if (!state || !state->draining) return false;
    if (state->buffer->is_draining()) {
        controller_log()->warn("Relay lost while draining the delay buffer (stream: {})", stream_id);
        state->buffer->cut_drain();
    }
    return true;
}

void StreamController::cut_all_drains() {
    for (auto& [stream_id, state] : streams_) {
        if (!state.draining) continue;
        state.draining = false;
        state.buffer->cut_drain();
    }
}

}  // namespace tarvolin::controller
