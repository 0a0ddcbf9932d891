/*
 * Holds one medium's frames in order of entry and lets each go once it is old enough. Frames enter
 * at the back through enqueue_packet, or skip the wait through release_on_arrival, and leave
 * through _dequeue_one, which both drain methods loop over. During a build _dequeue_one keeps the
 * entry and only moves the _passed_on mark; execute_transition later cuts that prefix and sets the
 * new delay. The underscore helpers expect the non-recursive _lock to be held already, except
 * _dequeue_one, which takes it itself, and _call_back, which runs without it.
 */
#include "ring_buffer/delay_queue.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>

#include "common/logging.hpp"
#include "ring_buffer/saturating_time.hpp"

namespace tarvolin {
namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get("ring_buffer");
    return logger;
}

// Needs `arrival` to be set, which both ways into the queue see to. Fractions are kept: a frame
// aged 99.6 ms is not yet due at a delay of 100.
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
    // Outlives the lock taken inside the overload, so the frames are freed after it is released.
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
        // Has to run before _end_build, which zeroes _passed_on: that count tells headers already
        // sent from those still to leave.
        _take_all_but_headers(discarded);
        _applied_ms = 0;
        _end_build();
        if (was_delaying) log()->info("Delay changed to 0ms (skip to live)");
    } else if (target == old && !_buffering) {
        // unchanged
    } else if (_buffering && target != _target_ms) {
        // The wait starts over but everything held stays. Asking for 1000 while 1000 is applied
        // and a build to 5000 runs also lands here: the remaining wait is then 0 ms, so the switch
        // is due at once.
        _target_ms = target;
        _buffer_start_time = _clock.steady_now();
        log()->info("Building delay updated: will switch to {}ms", target);
    } else if (target > old) {
        // Repeating the running build's own target comes here too and starts the wait over.
        _target_ms = target;
        _buffering = true;
        _buffer_start_time = _clock.steady_now();
        log()->info("Building delay: will switch from {}ms to {}ms in {}ms", old, target, target - old);
    } else {
        // What a build passed on has been seen: the output goes on after it.
        _end_build_keeping_delay(discarded);
        // Delays are compared with a frame's age at release, so lowering the value is enough:
        // going from 5000 to 2000 makes a frame aged 3000 due at the next drain.
        _delay_ms = target;
        _old_delay_until.reset();
        log()->info("Delay changed from {}ms to {}ms (instant decrease)", old, target);
    }
}

bool DelayQueue::check_transition(Clock::SteadyTime current_time) const {
    Lock lock(_lock);
    return _transition_due(current_time);
}

bool DelayQueue::_transition_due(Clock::SteadyTime now) const {
    const auto due = _transition_time();
    return due && now >= *due;
}

std::optional<Clock::SteadyTime> DelayQueue::_transition_time() const {
    if (!_buffering) return std::nullopt;
    // The output already lags by the applied delay, so only the difference has to build up: from
    // 1000 to 5000 takes 4000 ms.
    const auto built = later_by(_buffer_start_time, _target_ms - _delay_ms);
    if (_target_ms <= _delay_ms || !_keyframes_seen) return built;
    // Video restarts at a keyframe exactly the new delay old: the switch
    // waits for one (the output keeps the applied delay meanwhile), at most
    // KEYFRAME_WAIT_MS beyond the build.
    const auto keyframe = _restart_keyframe();
    const auto wait_until = later_by(built, KEYFRAME_WAIT_MS);
    if (!keyframe) return wait_until;
    // Example from live to 5000 with the build started at 0: built is 5000 and wait_until 15000. A
    // keyframe from 2000 gives a switch at 7000, one from -1000 is old enough early and gives
    // 5000, and one from 11000 would need 16000 and is capped at 15000.
    return std::min(wait_until, std::max(built, later_by(*keyframe, _target_ms)));
}

std::optional<Clock::SteadyTime> DelayQueue::_restart_keyframe(std::optional<Clock::SteadyTime> now) const {
    // The youngest keyframe at least the target old (with `now`), else the
    // oldest held; never one before a sequence header already passed on, as
    // the frames before it were coded for the configuration it replaced.
    std::optional<Clock::SteadyTime> old_enough, first;
    for (std::size_t i = 0; i < _packets.size(); ++i) {
        const Packet& frame = *_packets[i].packet;
        // Tested before `keyframe`, so a header that also carries that flag is never taken as a
        // restart point.
        if (frame.sequence_header) {
            if (i < _passed_on) old_enough = first = std::nullopt;
        } else if (frame.keyframe) {
            if (!first) first = frame.arrival;
            // The scan runs from front to back and each match replaces the last: with a target of
            // 5000 and keyframes aged 9000, 6000 and 3000, the one aged 6000 remains.
            if (now && age_ms(*now, frame) >= static_cast<double>(_target_ms)) old_enough = frame.arrival;
        }
    }
    return now ? old_enough : first;
}

std::optional<Clock::SteadyTime> DelayQueue::restart_point(Clock::SteadyTime current_time) const {
    Lock lock(_lock);
    if (!_buffering || _target_ms <= _delay_ms) return std::nullopt;
    return _restart_keyframe(current_time);
}

void DelayQueue::execute_transition(Clock::SteadyTime current_time) {
    Discarded removed;
    execute_transition(current_time, removed);
}

void DelayQueue::execute_transition(Clock::SteadyTime current_time, Discarded& removed) {
    execute_transition(current_time, restart_point(current_time), removed);
}

void DelayQueue::execute_transition(Clock::SteadyTime current_time, std::optional<Clock::SteadyTime> restart,
                                    Discarded& removed) {
    Lock lock(_lock);
    // A delay change may have come after the caller's check: switch only if
    // the (possibly restarted or ended) build is still due.
    if (!_transition_due(current_time)) return;
    const std::int64_t old = _delay_ms, target = _target_ms;
    std::int64_t count = 0;
    if (target > old) {
        // Restart at the restart point, or else at the frame exactly target
        // old: before it, what was passed on goes, the rest keeps the old delay.
        const auto cut = restart ? *restart : earlier_by(current_time, target);
        for (; _passed_on > 0 && *_packets.front().packet->arrival < cut; ++count) _pop_front(removed);
        // The loop stops at the end of the passed-on prefix, so a front frame still before the cut
        // has not been sent; removing it would leave a gap in the output.
        if (!_packets.empty() && *_packets.front().packet->arrival < cut) {
            _old_delay_until = cut;
            _old_delay_ms = old;
        } else {
            _old_delay_until.reset();
        }
        _passed_on = 0;  // from the restart point on, everything leaves again
    } else {
        // A switch to a smaller delay goes on after what was passed on.
        count = _remove_passed_on(removed);
    }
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
        // Frames discarded by a stop do not count as drops, and the received and sent counters
        // stay until reset_stats.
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
    // Otherwise a stream without keyframe flags would wait for a keyframe because the stream
    // before it had them.
    _keyframes_seen = false;  // a new publisher
    _rx_count = 0;
    _tx_count = 0;
    _drop_count = 0;
    _take_all(discarded);
    _applied_ms = 0;
    _end_build();
}

void DelayQueue::close_intake(Discarded& removed) {
    Lock lock(_lock);
    _running = false;
    _end_build_keeping_delay(removed);
}

std::int64_t DelayQueue::drop_all(Discarded& removed) {
    Lock lock(_lock);
    const auto count = static_cast<std::int64_t>(_packets.size());
    // Counted before _take_all empties the queue. The return value covers every entry, the drop
    // counter only real frames: ten entries of which two are not frames return 10 and add 8.
    _drop_count += std::count_if(_packets.begin(), _packets.end(),
                                 [](const Entry& entry) { return entry.packet->is_frame(); });
    _take_all(removed);
    _end_build();
    return count;
}

bool DelayQueue::count_dropped_on_arrival(bool counted) {
    Lock lock(_lock);
    if (!_running) return false;
    if (counted) {
        ++_rx_count;
        ++_drop_count;
    }
    return true;
}

bool DelayQueue::keyframes_seen() const {
    Lock lock(_lock);
    return _keyframes_seen;
}

bool DelayQueue::is_empty() const {
    Lock lock(_lock);
    return _packets.empty();
}

bool DelayQueue::enqueue_packet(const std::shared_ptr<Packet>& frame, bool pass_through) {
    if (!frame) return false;
    // Declared first: freed after the lock is released. Made only when
    // something is pruned: an empty deque still allocates.
    std::optional<Discarded> pruned;
    {
        Lock lock(_lock);
        if (!_running) return false;
        const auto now = _clock.steady_now();
        if (frame->timestamp == 0.0) frame->timestamp = _clock.wall_seconds();
        if (!frame->arrival) frame->arrival = now;
        _note_keyframe(*frame);
        // Decided before the push, because _due_on_arrival compares _passed_on with the queue
        // size, and the new entry would make them differ.
        pass_through = pass_through && _buffering && _due_on_arrival();
        _packets.push_back(Entry{frame});
        // Marked while the lock is held, so a drain on another thread skips this frame and does
        // not hand it out a second time.
        if (pass_through) ++_passed_on;
        if (frame->is_frame()) ++_rx_count;
        _queued_bytes += static_cast<std::int64_t>(frame->size());
        if (_prune_due(now)) _remove_older_than(now, _prune_horizon_ms(), pruned.emplace());
    }
    if (pass_through && _on_packet_ready) _call_back(frame, "Error in frame callback during delay building: {}");
    return true;
}

double DelayQueue::_prune_horizon_ms() const {
    // While a larger delay builds, keep what the target will need: a horizon
    // of the old delay would prune frames the switch then misses (an output gap).
    const std::int64_t kept_delay_ms = _buffering ? std::max(_delay_ms, _target_ms) : _delay_ms;
    // With a span of 120 s, an applied delay of 1000 and a build to 5000, frames are kept up to an
    // age of 125000 ms.
    return (_max_span + static_cast<double>(kept_delay_ms) / 1000.0) * 1000.0;
}

bool DelayQueue::_prune_due(Clock::SteadyTime now) const {
    return !_packets.empty() && age_ms(now, *_packets.front().packet) > _prune_horizon_ms();
}

std::int64_t DelayQueue::_remove_older_than(Clock::SteadyTime now, double limit_ms, Discarded& removed) {
    std::int64_t count = 0;
    while (!_packets.empty() && age_ms(now, *_packets.front().packet) > limit_ms) {
        // Read before _pop_front moves the entry away.
        const bool frame = _packets.front().packet->is_frame();
        _pop_front(removed);
        if (frame) ++_drop_count;
        ++count;
    }
    return count;
}

std::int64_t DelayQueue::_remove_passed_on(Discarded& removed) {
    // Copied first, since each _pop_front lowers _passed_on, which is also what ends the loop.
    const auto count = static_cast<std::int64_t>(_passed_on);
    while (_passed_on > 0) _pop_front(removed);
    return count;
}

// Keeps _queued_bytes and _passed_on in step with the queue. Passed-on frames are a prefix, so
// removing the front always shortens that prefix while there is one. The queue must not be empty.
void DelayQueue::_pop_front(Discarded& removed) {
    _queued_bytes -= static_cast<std::int64_t>(_packets.front().packet->size());
    removed.push_back(std::move(_packets.front()));
    _packets.pop_front();
    if (_passed_on > 0) --_passed_on;
}

// With an old delay of 1000 and a new one of 5000, a frame from just before the restart point is
// due 1000 ms after its arrival, the restart frame itself after 5000 ms.
std::int64_t DelayQueue::_delay_for(const Packet& frame) const {
    return _old_delay_until && *frame.arrival < *_old_delay_until ? _old_delay_ms : _delay_ms;
}

PacketPtr DelayQueue::_dequeue_one() {
    Lock lock(_lock);
    if (_passed_on >= _packets.size()) return nullptr;
    const Packet& next = *_packets[_passed_on].packet;
    if (_old_delay_until && *next.arrival >= *_old_delay_until) _old_delay_until.reset();  // restart point reached
    const std::int64_t delay = _delay_for(next);
    // At delay 0 the age is not looked at, so even a frame stamped later than now leaves at once.
    if (delay != 0) {
        const double age = age_ms(_clock.steady_now(), next);
        if (age < static_cast<double>(delay)) return nullptr;
        _applied_ms = static_cast<std::int64_t>(age);
    } else {
        _applied_ms = 0;
    }
    if (_buffering) {
        // The output keeps the applied delay; the frame stays for the switch.
        ++_passed_on;
        // Shares the pointer with the entry that stays queued; neither the sent counter nor
        // _queued_bytes changes here.
        return _packets[_passed_on - 1].packet;
    }
    // Without a build _passed_on is 0, so the front entry is `next`.
    PacketPtr frame = std::move(_packets.front().packet);
    _packets.pop_front();
    if (frame->is_frame()) ++_tx_count;
    _queued_bytes -= static_cast<std::int64_t>(frame->size());
    return frame;
}

void DelayQueue::drain_ready(std::stop_token stop) {
    while (!stop.stop_requested()) {
        // The lock is taken afresh for each frame, so a delay change made between two callbacks
        // already governs the next frame.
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

bool DelayQueue::due_on_arrival() const {
    Lock lock(_lock);
    return _due_on_arrival();
}

bool DelayQueue::_due_on_arrival() const {
    // Outside a build _passed_on is 0, so the last test asks for an empty queue; during one it
    // asks that no held frame still waits its turn.
    return _running && _delay_ms == 0 && !_old_delay_until && _passed_on == _packets.size();
}

bool DelayQueue::release_on_arrival(const std::shared_ptr<Packet>& frame) {
    if (!frame) return false;
    const char* error_format = "Error in frame callback: {}";
    {
        Lock lock(_lock);
        if (!_due_on_arrival()) return false;
        const auto now = _clock.steady_now();
        // A frame stamped beyond the retention span would be pruned on arrival.
        if (frame->arrival && age_ms(now, *frame) > _max_span * 1000.0) return false;
        // Nothing is stamped until both refusals are past, because a refused frame must go on to
        // enqueue_packet unchanged.
        if (frame->timestamp == 0.0) frame->timestamp = _clock.wall_seconds();
        if (!frame->arrival) frame->arrival = now;
        _note_keyframe(*frame);
        if (frame->is_frame()) ++_rx_count;
        _applied_ms = 0;
        if (_buffering) {
            // Kept for the switch, like every frame of a build.
            _packets.push_back(Entry{frame});
            ++_passed_on;
            _queued_bytes += static_cast<std::int64_t>(frame->size());
            // Chosen under the lock, as the build may have ended by the time the callback runs.
            error_format = "Error in frame callback during delay building: {}";
        } else if (frame->is_frame()) {
            ++_tx_count;
        }
    }
    if (_on_packet_ready) _call_back(frame, error_format);
    return true;
}

// Exceptions end here, so one failing callback does not stop a drain or reach the thread that
// enqueues. The format is only known at run time, hence fmt::runtime, and takes exactly one
// argument.
void DelayQueue::_call_back(const PacketPtr& frame, const char* error_format) const {
    try {
        _on_packet_ready(frame);
    } catch (const std::exception& error) {
        log()->error(fmt::runtime(error_format), error.what());
    } catch (...) {
        log()->error(fmt::runtime(error_format), "unknown error");
    }
}

void DelayQueue::_note_keyframe(const Packet& frame) {
    if (frame.resumes_video()) _keyframes_seen = true;
}

// Held frames stay in the queue. A caller must deal with the passed-on prefix first: once the
// count is 0, those frames look unsent and would leave a second time.
void DelayQueue::_end_build() {
    _buffering = false;
    _target_ms = 0;
    _passed_on = 0;
}

void DelayQueue::_end_build_keeping_delay(Discarded& removed) {
    if (!_buffering) return;
    _remove_passed_on(removed);
    _end_build();
}

void DelayQueue::_take_all_but_headers(Discarded& out) {
    Discarded held;
    held.swap(_packets);
    // Saved because _take_all sets it to 0 while the loop still needs it.
    const std::size_t passed_on = _passed_on;
    // _packets is already empty, so what matters here is the reset of the byte count, the prefix
    // and the old-delay mark before headers are put back.
    _take_all(out);
    for (std::size_t i = 0; i < held.size(); ++i) {
        // With two entries passed on and headers at indexes 0 and 3, the first header goes and the
        // second stays.
        if (i >= passed_on && held[i].packet->sequence_header) {
            _queued_bytes += static_cast<std::int64_t>(held[i].packet->size());
            _packets.push_back(std::move(held[i]));
        } else {
            out.push_back(std::move(held[i]));
        }
    }
}

void DelayQueue::_take_all(Discarded& out) {
    // MediaSyncBuffer hands the same deque to both queues. Swapping is quick but only right for an
    // empty one: a filled one would put the other queue's frames into this queue.
    if (out.empty()) {
        out.swap(_packets);
    } else {
        std::move(_packets.begin(), _packets.end(), std::back_inserter(out));
        _packets.clear();
    }
    _queued_bytes = 0;
    _passed_on = 0;
    _old_delay_until.reset();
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
    // During a build this is also the case when frames are held but each has been passed on.
    if (_passed_on >= _packets.size()) return std::nullopt;
    const Packet& next = *_packets[_passed_on].packet;
    return later_by(*next.arrival, _delay_for(next));
}

std::optional<Clock::SteadyTime> DelayQueue::last_release_time() const {
    Lock lock(_lock);
    if (_packets.empty()) return std::nullopt;
    const Packet& last = *_packets.back().packet;
    return later_by(*last.arrival, _delay_for(last));
}

std::optional<Clock::SteadyTime> DelayQueue::transition_time() const {
    Lock lock(_lock);
    return _transition_time();
}

QueueStats DelayQueue::stats() const {
    Lock lock(_lock);
    // Uses _span_ms because span_ms would lock the same mutex again. The buffered count takes in
    // every entry, including those already passed on during a build.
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
