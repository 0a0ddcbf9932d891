// A publisher session's lifetime: its clock and counters start with the first
// publisher (a further connection joins the session), and a departed
// stream's state is released once nothing needs it any more, so many short
// sessions leave nothing behind.

#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::controller {

void StreamController::begin_session_if_first() {
    if (_connected) return;
    _started_at = now();
    _reset_session_counters();
    ++session_;
    session_frames_received_ = 0;
    session_frames_handed_ = 0;
    session_frames_sent_ = 0;
    session_stopped_drops_ = 0;
}

bool StreamController::in_session(const std::string& stream_id) const {
    const StreamState* state = streams_.get(stream_id);
    return state && state->session == session_;
}

bool StreamController::stream_needed(const StreamState& state) const {
    return state.connected || state.draining || (state.relay && state.relay->link());
}

void StreamController::release_stream_if_unneeded(const std::string& stream_id) {
    const StreamState* state = streams_.get(stream_id);
    if (!state || stream_needed(*state)) return;
    streams_.erase(stream_id);
}

// A stop clears the buffer's drop count; the session keeps it (when the
// stream belongs to it).
void StreamController::keep_drops_of_stopping(const std::string& stream_id, const buffer::MediaSyncBuffer& buffer) {
    if (!in_session(stream_id)) return;
    const buffer::BufferStats stats = buffer.stats();
    session_stopped_drops_ += stats.video.frames_dropped + stats.audio.frames_dropped;
}

}  // namespace tarvolin::controller
