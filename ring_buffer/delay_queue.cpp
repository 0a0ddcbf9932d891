#include "ring_buffer/delay_queue.hpp"

#include <algorithm>
#include <exception>
#include <iterator>

#include "common/logging.hpp"

namespace tarvolin {
namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get("ring_buffer");
    return logger;
}

// Data messages ride in a media queue but are not frames of its counters.
bool is_frame(const Packet& packet) { return packet.media_type != "data"; }

double age_ms(Clock::SteadyTime now, const Packet& frame) {
    return std::chrono::duration<double, std::milli>(now - *frame.arrival).count();
}

}  // namespace

DelayQueue::DelayQueue(double max_duration_seconds, std::int64_t delay_ms, FrameCallback on_packet_ready,
                       const Clock& clock)
    : _max_span(max_duration_seconds),
      _delay_ms(delay_ms),
      _on_packet_ready(std::move(on_packet_ready)),
      _clock(clock) {}

std::int64_t DelayQueue::delay_ms() const {
    Lock lock(_lock);
    return _delay_ms;
}

std::int64_t DelayQueue::applied_delay_ms() const {
    Lock lock(_lock);
    return _applied_ms;
}

bool DelayQueue::is_buffering() const {
    Lock lock(_lock);
    return _buffering;
}

void DelayQueue::set_delay_ms(std::int64_t value) {
    Discarded discarded;
    set_delay_ms(value, discarded);
}

void DelayQueue::set_delay_ms(std::int64_t value, Discarded& discarded) {
    Lock lock(_lock);
    const std::int64_t old = _delay_ms;
    const std::int64_t target = std::max<std::int64_t>(0, value);
    if (target == 0) {
        const bool was_delaying = old != 0 || _buffering;
        _delay_ms = 0;
        _take_all(discarded);
        _applied_ms = 0;
        _end_build();
        if (was_delaying) log()->info("Delay changed to 0ms (skip to live)");
    } else if (target == old && !_buffering) {
        // unchanged
    } else if (_buffering && target != _target_ms) {
        _target_ms = target;
        _buffer_start_time = _clock.steady_now();
        log()->info("Building delay updated: will switch to {}ms", target);
    } else if (target > old) {
        _target_ms = target;
        _buffering = true;
        _buffer_start_time = _clock.steady_now();
        log()->info("Building delay: will switch from {}ms to {}ms in {}ms", old, target, target - old);
    } else {
        _delay_ms = target;
        _end_build();
        log()->info("Delay changed from {}ms to {}ms (instant decrease)", old, target);
    }
}

bool DelayQueue::check_transition(Clock::SteadyTime current_time) const {
    Lock lock(_lock);
    return _transition_due(current_time);
}

bool DelayQueue::_transition_due(Clock::SteadyTime now) const {
    if (!_buffering) return false;
    const double elapsed_ms = std::chrono::duration<double, std::milli>(now - _buffer_start_time).count();
    return elapsed_ms >= static_cast<double>(_target_ms - _delay_ms);
}

void DelayQueue::execute_transition(Clock::SteadyTime current_time) {
    Discarded removed;
    execute_transition(current_time, removed);
}

void DelayQueue::execute_transition(Clock::SteadyTime current_time, Discarded& removed) {
    Lock lock(_lock);
    // A delay change may have come after the caller's check: switch only if
    // the (possibly restarted or ended) build is still due.
    if (!_transition_due(current_time)) return;
    const std::int64_t target = _target_ms;
    // Only a frame that was never handed on is lost here: that is a drop.
    const std::int64_t count = _remove_older_than(current_time, static_cast<double>(target), false, removed);
    _delay_ms = target;
    _end_build();
    log()->info("Delay buffer ready: switching to {}ms delay (removed {} already-sent frames)", _delay_ms, count);
}

void DelayQueue::reset_to_live() { set_delay_ms(0); }

void DelayQueue::reset_to_live(Discarded& discarded) { set_delay_ms(0, discarded); }

void DelayQueue::start() {
    Lock lock(_lock);
    if (_running) return;
    _running = true;
    log()->info("DelayQueue started");
}

void DelayQueue::stop() {
    Discarded discarded;
    {
        Lock lock(_lock);
        _running = false;
        _take_all(discarded);
        _applied_ms = 0;
        _drop_count = 0;
        _end_build();
    }
    log()->info("DelayQueue stopped");
}

void DelayQueue::reset_stats() {
    Discarded discarded;
    reset_stats(discarded);
}

void DelayQueue::reset_stats(Discarded& discarded) {
    Lock lock(_lock);
    _rx_count = 0;
    _tx_count = 0;
    _drop_count = 0;
    _take_all(discarded);
    _applied_ms = 0;
    _end_build();
}

bool DelayQueue::enqueue_packet(const std::shared_ptr<Packet>& frame) {
    if (!frame) return false;
    Discarded pruned;  // declared first: freed after the lock is released
    bool pass_through = false;
    {
        Lock lock(_lock);
        if (!_running) return false;
        const auto now = _clock.steady_now();
        if (frame->timestamp == 0.0) frame->timestamp = _clock.wall_seconds();
        if (!frame->arrival) frame->arrival = now;
        pass_through = _buffering && _on_packet_ready;
        _packets.push_back(Entry{frame, pass_through});
        if (is_frame(*frame)) ++_rx_count;
        _queued_bytes += static_cast<std::int64_t>(frame->size());
        _prune_old_packets(now, pruned);
    }
    if (pass_through) _call_back(frame, "Error in frame callback during delay building: {}");
    return true;
}

void DelayQueue::_prune_old_packets(Clock::SteadyTime now, Discarded& removed) {
    if (_packets.empty()) return;
    // While a larger delay builds, keep what the target will need: a horizon
    // of the old delay would prune frames the switch then misses (an output gap).
    const std::int64_t kept_delay_ms = _buffering ? std::max(_delay_ms, _target_ms) : _delay_ms;
    const double horizon_ms = (_max_span + static_cast<double>(kept_delay_ms) / 1000.0) * 1000.0;
    _remove_older_than(now, horizon_ms, true, removed);
}

std::int64_t DelayQueue::_remove_older_than(Clock::SteadyTime now, double limit_ms, bool passed_through_dropped,
                                            Discarded& removed) {
    std::int64_t count = 0;
    while (!_packets.empty() && age_ms(now, *_packets.front().packet) > limit_ms) {
        Entry& front = _packets.front();
        _queued_bytes -= static_cast<std::int64_t>(front.packet->size());
        if ((passed_through_dropped || !front.passed_through) && is_frame(*front.packet)) ++_drop_count;
        removed.push_back(std::move(front));
        _packets.pop_front();
        ++count;
    }
    return count;
}

PacketPtr DelayQueue::_dequeue_one() {
    Lock lock(_lock);
    if (_packets.empty() || _buffering) return nullptr;
    if (_delay_ms != 0) {
        const double age = age_ms(_clock.steady_now(), *_packets.front().packet);
        if (age < static_cast<double>(_delay_ms)) return nullptr;
        _applied_ms = static_cast<std::int64_t>(age);
    } else {
        _applied_ms = 0;
    }
    PacketPtr frame = std::move(_packets.front().packet);
    _packets.pop_front();
    if (is_frame(*frame)) ++_tx_count;
    _queued_bytes -= static_cast<std::int64_t>(frame->size());
    return frame;
}

void DelayQueue::drain_ready(std::stop_token stop) {
    while (!stop.stop_requested()) {
        const PacketPtr frame = _dequeue_one();
        if (!frame) return;
        if (_on_packet_ready) _call_back(frame, "Error in frame callback: {}");
    }
}

void DelayQueue::drain_ready_into(std::vector<PacketPtr>& out, std::stop_token stop) {
    while (!stop.stop_requested()) {
        PacketPtr frame = _dequeue_one();
        if (!frame) return;
        out.push_back(std::move(frame));
    }
}

bool DelayQueue::is_live_and_empty() const {
    Lock lock(_lock);
    return _running && _packets.empty() && _delay_ms == 0 && !_buffering;
}

bool DelayQueue::release_on_arrival(const std::shared_ptr<Packet>& frame) {
    if (!frame) return false;
    {
        Lock lock(_lock);
        if (!_running || !_packets.empty() || _delay_ms != 0 || _buffering) return false;
        const auto now = _clock.steady_now();
        // A frame stamped beyond the retention span would be pruned on arrival.
        if (frame->arrival && age_ms(now, *frame) > _max_span * 1000.0) return false;
        if (frame->timestamp == 0.0) frame->timestamp = _clock.wall_seconds();
        if (!frame->arrival) frame->arrival = now;
        if (is_frame(*frame)) {
            ++_rx_count;
            ++_tx_count;
        }
        _applied_ms = 0;
    }
    if (_on_packet_ready) _call_back(frame, "Error in frame callback: {}");
    return true;
}

void DelayQueue::_call_back(const PacketPtr& frame, const char* error_format) const {
    try {
        _on_packet_ready(frame);
    } catch (const std::exception& error) {
        log()->error(fmt::runtime(error_format), error.what());
    } catch (...) {
        log()->error(fmt::runtime(error_format), "unknown error");
    }
}

void DelayQueue::_end_build() {
    _buffering = false;
    _target_ms = 0;
}

void DelayQueue::_take_all(Discarded& out) {
    if (out.empty()) {
        out.swap(_packets);
    } else {
        std::move(_packets.begin(), _packets.end(), std::back_inserter(out));
        _packets.clear();
    }
    _queued_bytes = 0;
}

std::int64_t DelayQueue::span_ms() const {
    Lock lock(_lock);
    return _span_ms();
}

std::int64_t DelayQueue::_span_ms() const {
    if (_packets.empty()) return 0;
    const auto span = *_packets.back().packet->arrival - *_packets.front().packet->arrival;
    return static_cast<std::int64_t>(std::chrono::duration<double, std::milli>(span).count());
}

std::optional<Clock::SteadyTime> DelayQueue::next_release_time() const {
    Lock lock(_lock);
    if (_packets.empty() || _buffering) return std::nullopt;
    return *_packets.front().packet->arrival + std::chrono::milliseconds(_delay_ms);
}

std::optional<Clock::SteadyTime> DelayQueue::transition_time() const {
    Lock lock(_lock);
    if (!_buffering) return std::nullopt;
    return _buffer_start_time + std::chrono::milliseconds(_target_ms - _delay_ms);
}

QueueStats DelayQueue::stats() const {
    Lock lock(_lock);
    return QueueStats{
        .frames_received = _rx_count,
        .frames_sent = _tx_count,
        .frames_dropped = _drop_count,
        .frames_buffered = static_cast<std::int64_t>(_packets.size()),
        .bytes_buffered = _queued_bytes,
        .span_ms = _span_ms(),
        .delay_ms = _delay_ms,
        .applied_delay_ms = _applied_ms,
        .is_building = _buffering,
        .is_running = _running,
    };
}

}  // namespace tarvolin
