#include "ring_buffer/delay_queue.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>

#include "common/logging.hpp"
#include "ring_buffer/saturating_time.hpp"

namespace tarvolin::buffer {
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
      clock_(clock) {}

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
    if (value <= 0) {
        reset_to_live(discarded);
        return;
    }
    Lock lock(_lock);
    const std::int64_t old = _delay_ms;
    const std::int64_t target = value;
    if (target == old && !_buffering) {
        // unchanged
    } else if (_buffering && target != _target_ms) {
        _target_ms = target;
        _buffer_start_time = clock_.steady_now();
        log()->info("Building delay updated: will switch to {}ms", target);
    } else if (target > old) {
        _target_ms = target;
        _buffering = true;
        _buffer_start_time = clock_.steady_now();
        log()->info("Building delay: will switch from {}ms to {}ms in {}ms", old, target, target - old);
    } else {
        // What a build passed on has been seen: the output goes on after it.
        end_build_keeping_delay(discarded);
        _delay_ms = target;
        old_delay_until_.reset();
        log()->info("Delay changed from {}ms to {}ms (instant decrease)", old, target);
    }
}

bool DelayQueue::check_transition(Clock::SteadyTime current_time) const {
    Lock lock(_lock);
    return transition_due(current_time);
}

bool DelayQueue::transition_due(Clock::SteadyTime now) const {
    const auto due = held_transition_time();
    return due && now >= *due;
}

Clock::SteadyTime DelayQueue::built_time() const { return later_by(_buffer_start_time, _target_ms - _delay_ms); }

std::optional<Clock::SteadyTime> DelayQueue::held_transition_time() const {
    if (!_buffering) return std::nullopt;
    const auto built = built_time();
    if (_target_ms <= _delay_ms || !keyframes_seen_) return built;
    // Video restarts at a keyframe exactly the new delay old: the switch
    // waits for one (the output keeps the applied delay meanwhile), however
    // long; restarting elsewhere shows broken pictures until the next one.
    // Without a keyframe held it is not due yet: the next one's arrival
    // wakes the dispatch thread.
    const auto keyframe = restart_keyframe();
    if (!keyframe) return std::nullopt;
    return std::max(built, later_by(*keyframe, _target_ms));
}

bool DelayQueue::waits_for_keyframe(Clock::SteadyTime current_time) const {
    return _buffering && keyframes_seen_ && _target_ms > _delay_ms && current_time >= built_time() &&
           !transition_due(current_time);
}

std::optional<Clock::SteadyTime> DelayQueue::restart_keyframe(std::optional<Clock::SteadyTime> now) const {
    // The youngest keyframe at least the target old (with `now`), else the
    // oldest held; never one before a sequence header already passed on, as
    // the frames before it were coded for the configuration it replaced.
    std::optional<Clock::SteadyTime> old_enough, first;
    for (std::size_t i = 0; i < _packets.size(); ++i) {
        const Packet& frame = *_packets[i].packet;
        if (frame.sequence_header) {
            if (i < passed_on_) old_enough = first = std::nullopt;
        } else if (frame.keyframe) {
            if (!first) first = frame.arrival;
            if (now && age_ms(*now, frame) >= static_cast<double>(_target_ms)) old_enough = frame.arrival;
        }
    }
    return now ? old_enough : first;
}

std::optional<Clock::SteadyTime> DelayQueue::restart_point(Clock::SteadyTime current_time) const {
    Lock lock(_lock);
    if (!_buffering || _target_ms <= _delay_ms) return std::nullopt;
    return restart_keyframe(current_time);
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
    if (!transition_due(current_time)) return;
    const std::int64_t old = _delay_ms, target = _target_ms;
    std::int64_t count = 0;
    if (target > old) {
        // Restart at the restart point, or else at the frame exactly target
        // old: before it, what was passed on goes, the rest keeps the old delay.
        const auto cut = restart ? *restart : earlier_by(current_time, target);
        for (; passed_on_ > 0 && *_packets.front().packet->arrival < cut; ++count) pop_front(removed);
        if (!_packets.empty() && *_packets.front().packet->arrival < cut) {
            old_delay_until_ = cut;
            old_delay_ms_ = old;
        } else {
            old_delay_until_.reset();
        }
        passed_on_ = 0;  // from the restart point on, everything leaves again
        presented_until_.reset();  // the output restarts at a keyframe: no picture is left open
    } else {
        // A switch to a smaller delay goes on after what was passed on.
        count = remove_passed_on(removed);
    }
    _delay_ms = target;
    end_build();
    log()->info("Delay buffer ready: switching to {}ms delay (removed {} already-sent frames)", _delay_ms, count);
}

void DelayQueue::reset_to_live() { set_delay_ms(0); }

void DelayQueue::reset_to_live(Discarded& discarded) {
    Lock lock(_lock);
    skip_locked(Clock::SteadyTime::max(), std::nullopt, discarded);
}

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
        take_all(discarded);
        _applied_ms = 0;
        _drop_count = 0;
        end_build();
    }
    log()->info("DelayQueue stopped");
}

void DelayQueue::reset_stats() {
    Discarded discarded;
    reset_stats(discarded);
}

void DelayQueue::reset_stats(Discarded& discarded) {
    Lock lock(_lock);
    keyframes_seen_ = false;  // a new publisher
    presented_until_.reset();
    _rx_count = 0;
    _tx_count = 0;
    _drop_count = 0;
    take_all(discarded);
    _applied_ms = 0;
    end_build();
}

void DelayQueue::close_intake(Discarded& removed) {
    Lock lock(_lock);
    _running = false;
    end_build_keeping_delay(removed);
}

std::int64_t DelayQueue::drop_all(Discarded& removed) {
    Lock lock(_lock);
    const auto count = static_cast<std::int64_t>(_packets.size());
    _drop_count += std::count_if(_packets.begin(), _packets.end(),
                                 [](const Entry& entry) { return entry.packet->is_frame(); });
    take_all(removed);
    end_build();
    return count;
}

bool DelayQueue::is_empty() const {
    Lock lock(_lock);
    return _packets.empty();
}

DelayQueue::Intake DelayQueue::enqueue_packet(const std::shared_ptr<Packet>& frame, bool release_if_due) {
    if (!frame) return Intake::refused;
    // Declared first: freed after the lock is released.
    std::optional<Discarded> pruned;
    const char* release_error = nullptr;  // set when the frame leaves at once
    {
        Lock lock(_lock);
        if (!_running) return Intake::refused;
        const auto now = clock_.steady_now();
        if (frame->timestamp == 0.0) frame->timestamp = clock_.wall_seconds();
        if (!frame->arrival) frame->arrival = now;
        note_keyframe(*frame);
        if (frame->is_frame()) ++_rx_count;
        // A frame stamped beyond the retention span is pruned, not released.
        const bool leaves = release_if_due && due_now() && age_ms(now, *frame) <= _max_span * 1000.0;
        if (leaves) {
            _applied_ms = 0;
            note_released(*frame);
        }
        if (leaves && !_buffering) {
            if (frame->is_frame()) ++_tx_count;
            release_error = "Error in frame callback: {}";
        } else {
            // Queued, or while a build runs kept for the switch as well.
            _packets.push_back(Entry{frame});
            _queued_bytes += static_cast<std::int64_t>(frame->size());
            if (leaves) {
                ++passed_on_;
                release_error = "Error in frame callback during delay building: {}";
            }
            _prune_old_packets(now, pruned);
        }
    }
    if (!release_error) return Intake::queued;
    call_frame_callback(_on_packet_ready, frame, release_error);
    return Intake::released;
}

double DelayQueue::prune_horizon_ms() const {
    // While a larger delay builds, keep what the target will need: a horizon
    // of the old delay would prune frames the switch then misses (an output gap).
    const std::int64_t kept_delay_ms = _buffering ? std::max(_delay_ms, _target_ms) : _delay_ms;
    return (_max_span + static_cast<double>(kept_delay_ms) / 1000.0) * 1000.0;
}

void DelayQueue::_prune_old_packets(Clock::SteadyTime now, std::optional<Discarded>& pruned) {
    const double horizon = prune_horizon_ms();
    while (!_packets.empty() && age_ms(now, *_packets.front().packet) > horizon) {
        const bool frame = _packets.front().packet->is_frame();
        pop_front(pruned ? *pruned : pruned.emplace());
        if (frame) ++_drop_count;
    }
}

std::int64_t DelayQueue::remove_passed_on(Discarded& removed) {
    const auto count = static_cast<std::int64_t>(passed_on_);
    while (passed_on_ > 0) pop_front(removed);
    return count;
}

void DelayQueue::pop_front(Discarded& removed) {
    _queued_bytes -= static_cast<std::int64_t>(_packets.front().packet->size());
    removed.push_back(std::move(_packets.front()));
    _packets.pop_front();
    if (passed_on_ > 0) --passed_on_;
}

std::int64_t DelayQueue::delay_for(const Packet& frame) const {
    return old_delay_until_ && *frame.arrival < *old_delay_until_ ? old_delay_ms_ : _delay_ms;
}

PacketPtr DelayQueue::_dequeue_one() {
    Lock lock(_lock);
    if (passed_on_ >= _packets.size()) return nullptr;
    const Packet& next = *_packets[passed_on_].packet;
    if (old_delay_until_ && *next.arrival >= *old_delay_until_) old_delay_until_.reset();  // restart point reached
    const std::int64_t delay = delay_for(next);
    if (delay != 0) {
        const double age = age_ms(clock_.steady_now(), next);
        if (age < static_cast<double>(delay)) return nullptr;
        _applied_ms = static_cast<std::int64_t>(age);
    } else {
        _applied_ms = 0;
    }
    note_released(next);
    if (_buffering) {
        // The output keeps the applied delay; the frame stays for the switch.
        ++passed_on_;
        return _packets[passed_on_ - 1].packet;
    }
    PacketPtr frame = std::move(_packets.front().packet);
    _packets.pop_front();
    if (frame->is_frame()) ++_tx_count;
    _queued_bytes -= static_cast<std::int64_t>(frame->size());
    return frame;
}

void DelayQueue::drain_ready(std::vector<PacketPtr>& out, std::stop_token stop) {
    while (!stop.stop_requested()) {
        PacketPtr frame = _dequeue_one();
        if (!frame) return;
        out.push_back(std::move(frame));
    }
}

bool DelayQueue::due_on_arrival() const {
    Lock lock(_lock);
    return due_now();
}

bool DelayQueue::due_now() const {
    return _running && _delay_ms == 0 && !old_delay_until_ && passed_on_ == _packets.size();
}

void call_frame_callback(const FrameCallback& callback, const PacketPtr& frame, const char* error_format) {
    if (!callback) return;
    try {
        callback(frame);
    } catch (const std::exception& error) {
        log()->error(fmt::runtime(error_format), error.what());
    } catch (...) {
        log()->error(fmt::runtime(error_format), "unknown error");
    }
}

void DelayQueue::note_keyframe(const Packet& frame) {
    if (frame.resumes_video()) keyframes_seen_ = true;
}

void DelayQueue::end_build() {
    _buffering = false;
    _target_ms = 0;
    passed_on_ = 0;
}

void DelayQueue::end_build_keeping_delay(Discarded& removed) {
    if (!_buffering) return;
    remove_passed_on(removed);
    end_build();
}

DelayQueue::SkipPoint DelayQueue::skip_point() const {
    Lock lock(_lock);
    std::optional<std::size_t> first, newest_key;
    for (std::size_t i = kept_prefix_end(clock_.steady_now()); i < _packets.size(); ++i) {
        const Packet& frame = *_packets[i].packet;
        if (frame.sequence_header) continue;
        if (!first) first = i;
        if (frame.keyframe) newest_key = i;
    }
    // Nothing held is left out: the output goes on without a jump.
    if (!first || newest_key == first) return {};
    if (newest_key) return {*_packets[*newest_key].packet->arrival, true};
    return {Clock::SteadyTime::max(), true};
}

void DelayQueue::skip_to_live(Clock::SteadyTime resume, std::optional<std::uint32_t> restamp, Discarded& discarded) {
    Lock lock(_lock);
    skip_locked(resume, restamp, discarded);
}

std::size_t DelayQueue::due_prefix_end(Clock::SteadyTime now) const {
    std::size_t end = passed_on_;
    while (end < _packets.size()) {
        const Packet& frame = *_packets[end].packet;
        if (!frame.sequence_header && (delay_for(frame) != 0 || *frame.arrival > now)) break;
        ++end;
    }
    return end;
}

std::size_t DelayQueue::kept_prefix_end(Clock::SteadyTime now) const {
    std::size_t end = due_prefix_end(now);
    if (!presented_until_) return end;
    // With B-frames the last reference frame sent shows after pictures that
    // follow it in decode order; cut before those and the decoder has a hole
    // to fill. They are few (the B-frames of one group) and leave first.
    while (end < _packets.size()) {
        const Packet& frame = *_packets[end].packet;
        if (frame.media_type != Medium::video || frame.sequence_header || frame.keyframe || !frame.pts ||
            *frame.pts + frame.composition_ms >= *presented_until_) {
            break;
        }
        ++end;
    }
    return end;
}

void DelayQueue::note_released(const Packet& frame) {
    if (frame.media_type != Medium::video || frame.sequence_header || !frame.pts) return;
    const std::int64_t shown = *frame.pts + frame.composition_ms;
    presented_until_ = std::max(presented_until_.value_or(shown), shown);
}

void DelayQueue::skip_locked(Clock::SteadyTime resume, std::optional<std::uint32_t> restamp, Discarded& discarded) {
    const bool was_delaying = _delay_ms != 0 || _buffering;
    // What kept_prefix_end keeps is not part of what a skip jumps over: it
    // leaves next, in order.
    const std::size_t kept_end = kept_prefix_end(clock_.steady_now());
    Discarded held;
    held.swap(_packets);
    const std::size_t passed_on = passed_on_;
    take_all(discarded);
    std::size_t kept_frames = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
        Entry& entry = held[i];
        const bool later = i >= kept_end && *entry.packet->arrival >= resume;
        if (i < passed_on || !(i < kept_end || later || entry.packet->sequence_header)) {
            discarded.push_back(std::move(entry));
            continue;
        }
        if (later && restamp) {
            // Once queued a frame is never changed: a copy, sharing the payload.
            auto copy = std::make_shared<Packet>(*entry.packet);
            copy->cuts_before = *restamp;
            entry.packet = std::move(copy);
        }
        if (entry.packet->is_frame() && !entry.packet->sequence_header) ++kept_frames;
        _queued_bytes += static_cast<std::int64_t>(entry.packet->size());
        _packets.push_back(std::move(entry));
    }
    _delay_ms = 0;
    _applied_ms = 0;
    end_build();
    if (was_delaying) log()->info("Delay changed to 0ms (skip to live)");
    if (kept_frames > 0 && restamp) {
        log()->info("Skip to live resumes at a keyframe held: {} frames leave at once", kept_frames);
    }
}

void DelayQueue::take_all(Discarded& out) {
    if (out.empty()) {
        out.swap(_packets);
    } else {
        std::move(_packets.begin(), _packets.end(), std::back_inserter(out));
        _packets.clear();
    }
    _queued_bytes = 0;
    passed_on_ = 0;
    old_delay_until_.reset();
}

std::int64_t DelayQueue::span_ms() const {
    Lock lock(_lock);
    return held_span_ms();
}

std::int64_t DelayQueue::held_span_ms() const {
    if (_packets.empty()) return 0;
    const auto span = *_packets.back().packet->arrival - *_packets.front().packet->arrival;
    return static_cast<std::int64_t>(std::chrono::duration<double, std::milli>(span).count());
}

std::optional<Clock::SteadyTime> DelayQueue::next_release_time() const {
    Lock lock(_lock);
    if (passed_on_ >= _packets.size()) return std::nullopt;
    const Packet& next = *_packets[passed_on_].packet;
    return later_by(*next.arrival, delay_for(next));
}

std::optional<Clock::SteadyTime> DelayQueue::last_release_time() const {
    Lock lock(_lock);
    if (_packets.empty()) return std::nullopt;
    const Packet& last = *_packets.back().packet;
    return later_by(*last.arrival, delay_for(last));
}

std::optional<Clock::SteadyTime> DelayQueue::transition_time() const {
    Lock lock(_lock);
    return held_transition_time();
}

QueueStats DelayQueue::stats() const {
    Lock lock(_lock);
    return QueueStats{
        .frames_received = _rx_count,
        .frames_sent = _tx_count,
        .frames_dropped = _drop_count,
        .frames_buffered = static_cast<std::int64_t>(_packets.size()),
        .bytes_buffered = _queued_bytes,
        .span_ms = held_span_ms(),
        .delay_ms = _delay_ms,
        .applied_delay_ms = _applied_ms,
        .is_building = _buffering,
        .is_running = _running,
        .waiting_for_keyframe = waits_for_keyframe(clock_.steady_now()),
    };
}

}  // namespace tarvolin::buffer
