// Publisher connections, stream keys, departures and the per-stream buffers.
// In the Twitch direct mode one stream's buffer runs at a time; when that
// publisher leaves while another stays, the remaining stream takes over.

#include <boost/asio/post.hpp>

#include "server/stream_controller_internal.hpp"

namespace tarvolin {

MediaSyncBuffer& StreamController::_get_or_create_stream_buffer(const std::string& stream_id) {
    if (auto* existing = _stream_buffers.get(stream_id)) return **existing;
    // The buffer releases on the loop: frames due on arrival (and those
    // passed through while a delay builds) reach the callbacks on the loop at
    // once, and each batch the dispatch thread releases comes in one post.
    // The id is shared, not copied per frame.
    auto id = std::make_shared<const std::string>(stream_id);
    auto send = [this, id](Medium medium) {
        return [this, id, medium](const PacketPtr& frame) {
            if (medium == Medium::video) _send_video(*id, frame);
            else _send_audio(*id, frame);
        };
    };
    // Runs on the dispatch thread: it touches nothing of the controller but
    // the loop it posts to.
    auto post_batch = [this, io = &_io, id, alive = std::weak_ptr<int>(_alive)](ReleasedFrames&& frames) {
        asio::post(*io, [this, id, alive, frames = std::move(frames)] {
            if (!alive.lock()) return;
            for (const PacketPtr& frame : frames.video) _send_video(*id, frame);
            for (const PacketPtr& frame : frames.audio) _send_audio(*id, frame);
        });
    };
    auto buffer = std::make_shared<MediaSyncBuffer>(buffer_seconds, _delay_ms, send(Medium::video),
                                                    send(Medium::audio), _clock, _seams.buffer_dispatch,
                                                    std::move(post_batch));
    _stream_buffers.set(stream_id, buffer);
    _stream_connected.set(stream_id, false);
    controller_log()->info("Created new buffer for stream: {} (delay: {}ms)", stream_id, _delay_ms);
    return *buffer;
}

void StreamController::_start_buffer(const std::string& stream_id, MediaSyncBuffer& buffer) {
    buffer.start();
    _running_buffers.set(stream_id, true);
}

asio::awaitable<void> StreamController::_stop_buffer(const std::string& stream_id) {
    auto* entry = _stream_buffers.get(stream_id);
    if (!entry) co_return;
    _running_buffers.erase(stream_id);
    std::shared_ptr<MediaSyncBuffer> buffer = *entry;
    // Named: g++ 12 destroys a lambda temporary inside co_await twice.
    std::function<void()> stop_call = [buffer] { buffer->stop(); };
    co_await _worker.run(std::move(stop_call));
}

asio::awaitable<void> StreamController::_on_connected(std::string stream_id, std::string client_ip) {
    _connected = true;
    _started_at = _now();
    _reset_session_counters();
    MediaSyncBuffer& buffer = _get_or_create_stream_buffer(stream_id);
    buffer.reset_stats();
    _stream_connected.set(stream_id, true);
    controller_log()->info("OBS connected from {} (stream: {})", client_ip, stream_id);
    if (_is_twitch_direct() && _twitch_buffer_started_for) {
        controller_log()->info(
            "Skipping buffer dispatch thread for additional stream in Twitch direct mode (stream: {})", stream_id);
        _update_mode();
        co_return;
    }
    _start_buffer(stream_id, buffer);
    if (_is_twitch_direct()) _twitch_buffer_started_for = stream_id;
    _update_mode();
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
}

asio::awaitable<void> StreamController::_on_disconnected(std::string stream_id) {
    // Counted like the controller's own tasks, so `stop` waits for departures
    // that the ingest server's stop has just set off.
    struct Counted {
        int& tasks;
        explicit Counted(int& count) : tasks(++count) {}
        ~Counted() { --tasks; }
    } counted(_live_tasks);
    bool any_connected = false;
    for (const auto& [other, connected] : _stream_connected) {
        if (other != stream_id && connected) any_connected = true;
    }
    _connected = any_connected;
    const bool was_buffered_stream = _twitch_buffer_started_for == stream_id;
    if (was_buffered_stream) _twitch_buffer_started_for.reset();
    // Gone before anything is awaited, so no other task sees this stream as
    // connected or starts a relay for it.
    _stream_connected.erase(stream_id);
    controller_log()->info("OBS disconnected (stream: {})", stream_id);
    _cancel_relay_job(stream_id);
    _update_mode();

    co_await _stop_buffer(stream_id);
    if (auto relay = _relay_of(stream_id)) {
        _drop_relay(stream_id);
        co_await relay->disconnect();
    }
    _fail_count = 0;
    _stream_timelines.erase(stream_id);
    _unconvertible_warned.erase(stream_id);
    if (was_buffered_stream && _is_twitch_direct()) _promote_remaining_stream(stream_id);
    _update_mode();
}

void StreamController::_promote_remaining_stream(const std::string& departed) {
    if (_twitch_buffer_started_for) return;
    for (const auto& [stream_id, connected] : _stream_connected) {
        if (!connected || stream_id == departed) continue;
        auto* buffer = _stream_buffers.get(stream_id);
        if (!buffer) continue;
        (*buffer)->reset_stats();
        _start_buffer(stream_id, **buffer);
        _twitch_buffer_started_for = stream_id;
        controller_log()->info("Forwarding remaining stream in Twitch direct mode (stream: {})", stream_id);
        _consider_opening(stream_id);
        return;
    }
}

}  // namespace tarvolin
