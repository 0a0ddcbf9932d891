// Delay changes, skip to live, the derived mode and the counter resets.

#include "server/controller/controller_mode.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::controller {

// A delay change is stored, pushed to every existing buffer and followed by a new derivation of
// the mode, which depends on whether a running buffer is still building, on the delay and on the
// connection flag. Going live is a change to 0 plus a reset of each buffer.
void StreamController::update_mode() {
    bool building = false;
    for (const auto& [stream_id, state] : streams_) {
        // buffer_running is tested first: it is set only where a buffer exists, so the dereference
        // holds.
        if (state.buffer_running && state.buffer->is_buffering()) {
            building = true;
            break;
        }
    }
    _mode = derive_mode(building, _delay_ms, _connected);
}

void StreamController::_change_delay(std::int64_t delay_ms) {
    // Buffers made later start with this value, so it matters even with no streams.
    _delay_ms = delay_ms;
    for (auto& [stream_id, state] : streams_) {
        if (state.buffer) state.buffer->set_delay_ms(delay_ms);
    }
    update_mode();
    controller_log()->info("Delay set to {}ms, mode: {}", delay_ms, _mode);
}

void StreamController::_goto_live() {
    _change_delay(0);
    for (auto& [stream_id, state] : streams_) {
        if (state.buffer) state.buffer->reset_to_live();
    }
}

void StreamController::_reset_session_counters() { _tx_count = 0; }

void StreamController::_reset_relay_baselines() {
    for (const auto& [stream_id, state] : streams_) {
        const auto link = state.relay ? state.relay->link() : nullptr;
        if (state.buffer && link && link->stats().packets_sent == 0) {
            controller_log()->debug(
                "Relay baseline packets_sent is 0 for stream {}; relay stats may not be initialized yet", stream_id);
        }
    }
    _last_forward_counters.reset();
    _forward_gap_total = 0;
}

}  // namespace tarvolin::controller
