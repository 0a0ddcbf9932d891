// Departures with a delay: the buffer of a publisher that has gone keeps
// releasing on schedule until it is empty, so the end of the broadcast airs;
// then the relay unpublishes. A publisher that comes back meanwhile (a new
// relay towards the same target and key) goes on on the drain's connection
// once it has aired, so viewers lose only the time the publisher was away. A
// stop and a lost relay end a drain at once, dropping (and counting) what is
// left.

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::controller {
namespace {

// How long the last frames of a drain may take to leave the send queue.
constexpr std::chrono::seconds kFlushDeadline{10};

}  // namespace

// A new relay towards the same place as a drain, waiting to go on on the
// drain's connection once it has aired: `wake` is cancelled when the drain
// has ended, `taken_over` tells whether the connection went to it.
struct DrainSuccessor {
    DrainSuccessor(asio::io_context& io, std::weak_ptr<StreamRelay> relay_) : relay(std::move(relay_)), wake(io) {}
    std::weak_ptr<StreamRelay> relay;
    asio::steady_timer wake;
    bool taken_over = false;
};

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
    // However it ends, a relay waiting to follow the drain is told.
    co_await stop_buffer(stream_id);
    StreamState* state = streams_.get(stream_id);
    if (!state || !state->relay || !state->relay->link()) {
        hand_over_drained(stream_id, false);
        co_return;
    }
    const std::shared_ptr<StreamRelay> relay = state->relay;
    const std::shared_ptr<RelayLink> link = relay->link();
    // The last frames may still wait in the relay's send queue.
    asio::steady_timer timer(io_);
    const auto deadline = std::chrono::steady_clock::now() + kFlushDeadline;
    while (relay->link() == link && relay->sending() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (relay->link() != link) {  // dropped meanwhile (a cut or a stop)
        hand_over_drained(stream_id, false);
        co_return;
    }
    if (hand_over_drained(stream_id, true)) {
        release_stream_if_unneeded(stream_id);
        co_return;
    }
    relay->drop();
    co_await link->disconnect();
    release_stream_if_unneeded(stream_id);
}

bool StreamController::hand_over_drained(const std::string& stream_id, bool hand_over) {
    StreamState* state = streams_.get(stream_id);
    if (!state || !state->successor) return false;
    const std::shared_ptr<DrainSuccessor> successor = std::move(state->successor);
    const std::shared_ptr<StreamRelay> next = successor->relay.lock();
    successor->taken_over = hand_over && next && state->relay && next->take_over(*state->relay);
    successor->wake.cancel();
    return successor->taken_over;
}

asio::awaitable<bool> StreamController::follow_or_cut_drains_towards(const RelayEndpoint& target,
                                                                     StreamRelay& successor) {
    std::string followed;
    for (auto& [stream_id, state] : streams_) {
        const RelayEndpoint* drain_target = state.relay ? state.relay->target() : nullptr;
        if (!state.draining || state.successor || !drain_target || !state.relay->usable() ||
            drain_target->server_url != target.server_url || drain_target->broadcast_key != target.broadcast_key) {
            continue;
        }
        followed = stream_id;
        break;
    }
    if (followed.empty()) {
        co_await cut_drains_towards(target.server_url, target.broadcast_key);
        co_return false;
    }
    controller_log()->info("A new relay to the same target goes on after the drain (stream: {}, drain of: {})",
                           successor.stream_id(), followed);
    auto waiting = std::make_shared<DrainSuccessor>(io_, successor.weak_from_this());
    streams_.get(followed)->successor = waiting;
    waiting->wake.expires_at(asio::steady_timer::time_point::max());
    // Woken by the end of the drain, or by the cancellation of the relay's job.
    boost::system::error_code woken;
    co_await waiting->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    if (StreamState* state = streams_.get(followed); state && state->successor == waiting) state->successor.reset();
    co_return waiting->taken_over;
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
        hand_over_drained(stream_id, false);
    }
}

}  // namespace tarvolin::controller
