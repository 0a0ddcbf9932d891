// Publisher connections, stream keys, departures and the per-stream buffers.
// In the Twitch direct mode one stream's buffer runs at a time; when that
// publisher leaves while another stays, the remaining stream takes over.

#include <boost/asio/post.hpp>

#include "common/write_batch.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::controller {

buffer::MediaSyncBuffer& StreamController::_get_or_create_stream_buffer(const std::string& stream_id) {
    if (const StreamState* known = streams_.get(stream_id); known && known->buffer) return *known->buffer;
    // The buffer releases on the loop: frames due on arrival (and those
    // passed through while a delay builds) reach the callbacks on the loop at
    // once, and each batch the dispatch thread releases comes in one post.
    // The id is shared, not copied per frame.
    auto id = std::make_shared<const std::string>(stream_id);
    auto send = [this, id](Medium medium) {
        return [this, id, medium](const buffer::PacketPtr& frame) {
            if (medium == Medium::video) _send_video(*id, frame);
            else _send_audio(*id, frame);
        };
    };
    // Runs on the dispatch thread: it touches nothing of the controller but
    // the loop it posts to.
    auto post_batch = [this, io = &io_, id, alive = std::weak_ptr<int>(alive_)](buffer::ReleasedFrames&& frames) {
        asio::post(*io, [this, id, alive, frames = std::move(frames)] {
            if (!alive.lock()) return;
            WriteBatch writes;  // the batch's frames leave in one write
            for (const buffer::PacketPtr& frame : frames.video) _send_video(*id, frame);
            for (const buffer::PacketPtr& frame : frames.audio) _send_audio(*id, frame);
        });
    };
    auto buffer = std::make_shared<buffer::MediaSyncBuffer>(buffer_seconds, _delay_ms, send(Medium::video),
                                                            send(Medium::audio), clock_, seams_.buffer_dispatch,
                                                            std::move(post_batch));
    // The stream's place is the order its buffer was made in.
    streams_.get_or_insert(stream_id);
    StreamState& state = streams_.move_to_back(stream_id);
    state.buffer = buffer;
    state.connected = false;
    controller_log()->info("Created new buffer for stream: {} (delay: {}ms)", stream_id, _delay_ms);
    return *buffer;
}

// Buffers made earlier come first; a stream without one is at 0.
std::size_t StreamController::position_of(const std::string& stream_id) const {
    std::size_t position = 0;
    for (const auto& [id, state] : streams_) {
        if (id == stream_id) return state.buffer ? position : 0;
        if (state.buffer) ++position;
    }
    return 0;
}

bool StreamController::take_in(StreamState& state, Medium medium, const std::shared_ptr<buffer::Packet>& packet) {
    // Refused when the buffer does not run (a further stream in the Twitch
    // direct mode, or a departed one); the refusal still sets media_type.
    if (state.buffer->enqueue(medium, packet)) return true;
    if (state.connected && !state.buffer_running) {
        packet->arrival = clock_.steady_now();
        state.waiting.keep(packet);
    }
    return false;
}

void StreamController::start_buffer(StreamState& state) {
    state.buffer->start();
    state.buffer_running = true;
}

asio::awaitable<void> StreamController::stop_buffer(const std::string& stream_id) {
    StreamState* state = streams_.get(stream_id);
    if (!state || !state->buffer) co_return;
    state->buffer_running = false;
    std::shared_ptr<buffer::MediaSyncBuffer> buffer = state->buffer;
    keep_drops_of_stopping(stream_id, *buffer);
    // Named: g++ 12 destroys a lambda temporary inside co_await twice.
    std::function<void()> stop_call = [buffer] { buffer->stop(); };
    co_await worker_.run(std::move(stop_call));
}

asio::awaitable<void> StreamController::_on_connected(std::string stream_id, std::string client_ip) {
    begin_session_if_first();
    _connected = true;
    buffer::MediaSyncBuffer& buffer = _get_or_create_stream_buffer(stream_id);
    buffer.reset_stats();
    StreamState& state = *streams_.get(stream_id);
    state.connected = true;
    state.session = session_;
    controller_log()->info("OBS connected from {} (stream: {})", client_ip, stream_id);
    if (_is_twitch_direct() && _twitch_buffer_started_for) {
        controller_log()->info(
            "Skipping buffer dispatch thread for additional stream in Twitch direct mode (stream: {})", stream_id);
        update_mode();
        co_return;
    }
    start_buffer(state);
    if (_is_twitch_direct()) _twitch_buffer_started_for = stream_id;
    update_mode();
}

asio::awaitable<void> StreamController::_on_key_received(std::string stream_id,
                                                         std::string broadcast_key) {
    if (_use_custom_rtmp) {
        controller_log()->info(
            "OBS stream key received (ignored because custom RTMP mode is enabled) (stream: {})", stream_id);
        co_return;
    }
    _stream_key = broadcast_key;
    controller_log()->info("Stream key received from OBS (stream: {})", stream_id);
    open_waiting_relays();
}

asio::awaitable<void> StreamController::_on_disconnected(std::string stream_id) {
    // Counted like the controller's own tasks, so `stop` waits for departures
    // that the ingest server's stop has just set off.
    struct Counted {
        int& tasks;
        explicit Counted(int& count) : tasks(++count) {}
        ~Counted() { --tasks; }
    } counted(live_tasks_);
    bool any_connected = false;
    for (const auto& [other, state] : streams_) {
        if (other != stream_id && state.connected) any_connected = true;
    }
    _connected = any_connected;
    const bool was_buffered_stream = _twitch_buffer_started_for == stream_id;
    if (was_buffered_stream) _twitch_buffer_started_for.reset();
    // Not connected before anything is awaited, so no other task starts a
    // relay for this stream.
    if (StreamState* state = streams_.get(stream_id)) {
        state->connected = false;
        state->waiting.clear();
    }
    controller_log()->info("OBS disconnected (stream: {})", stream_id);
    if (StreamRelay* relay = relay_of(stream_id)) relay->cancel_job();
    update_mode();

    // With frames held and a relay to air them, the rest of the departure
    // waits for the buffer to empty.
    if (!start_drain(stream_id)) {
        co_await stop_buffer(stream_id);
        StreamRelay* relay = relay_of(stream_id);
        if (auto link = relay ? relay->drop() : nullptr) co_await link->disconnect();
    }
    relay_counters_.fail_count = 0;
    // Released first, so the stream that takes over no longer finds it ahead.
    release_stream_if_unneeded(stream_id);
    if (was_buffered_stream && _is_twitch_direct()) promote_remaining_stream(stream_id);
    update_mode();
}

void StreamController::promote_remaining_stream(const std::string& departed) {
    if (_twitch_buffer_started_for) return;
    for (auto& [id, state] : streams_) {
        if (!state.connected || id == departed || !state.buffer) continue;
        const std::string stream_id = id;
        state.buffer->reset_stats();
        start_buffer(state);
        _twitch_buffer_started_for = stream_id;
        controller_log()->info("Forwarding remaining stream in Twitch direct mode (stream: {})", stream_id);
        consider_opening(stream_id);
        // What it kept from its latest keyframe enters the buffer first, at
        // its arrival times: at delay 0 it reaches the opening relay at once,
        // which sends it after the headers and metadata.
        StreamState& taking_over = *streams_.get(stream_id);
        for (const buffer::PacketPtr& kept : taking_over.waiting.take()) {
            auto frame = std::make_shared<buffer::Packet>(*kept);
            const bool counted = frame->is_frame() && !frame->sequence_header;
            if (taking_over.buffer->enqueue(frame->media_type, frame) && counted && in_session(stream_id)) {
                ++session_frames_received_;
            }
        }
        return;
    }
}

}  // namespace tarvolin::controller
