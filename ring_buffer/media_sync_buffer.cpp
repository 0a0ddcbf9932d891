#include "ring_buffer/media_sync_buffer.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "common/logging.hpp"
#include "platform/thread_name.hpp"
#include "platform/timer.hpp"
#include "ring_buffer/saturating_time.hpp"

namespace tarvolin::buffer {
namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get("ring_buffer");
    return logger;
}

// Once per process, when the delay buffer is linked in: 1 ms waits need a
// 1 ms system timer where the default one is coarser.
[[maybe_unused]] const bool timer_resolution_raised = [] {
    platform::raise_timer_resolution_once();
    return true;
}();

// Without a handoff, a batch goes to the callbacks on the dispatch thread,
// video first; a callback's failure costs only its own frame.
MediaSyncBuffer::ReleaseHandoff to_callbacks(FrameCallback on_video_ready, FrameCallback on_audio_ready) {
    return [video = std::move(on_video_ready), audio = std::move(on_audio_ready)](ReleasedFrames&& frames) {
        for (const PacketPtr& frame : frames.video) call_frame_callback(video, frame, "Error in frame callback: {}");
        for (const PacketPtr& frame : frames.audio) call_frame_callback(audio, frame, "Error in frame callback: {}");
    };
}

}  // namespace

struct MediaSyncBuffer::DispatchThread {
    std::jthread thread;
    bool finished = false;  // guarded by the buffer's _lock
};

MediaSyncBuffer::MediaSyncBuffer(double max_duration_seconds, std::int64_t delay_ms, FrameCallback on_video_ready,
                                 FrameCallback on_audio_ready, const Clock& clock, DispatchMode mode,
                                 ReleaseHandoff handoff)
    : _video_queue(max_duration_seconds, delay_ms, on_video_ready, clock),
      _audio_queue(max_duration_seconds, delay_ms, on_audio_ready, clock),
      clock_(clock),
      mode_(mode),
      handoff_(handoff || !(on_video_ready || on_audio_ready)
                   ? std::move(handoff)
                   : to_callbacks(std::move(on_video_ready), std::move(on_audio_ready))) {}

MediaSyncBuffer::~MediaSyncBuffer() {
    Threads threads;
    {
        std::lock_guard lock(_lock);
        _running = false;
        threads.swap(threads_);
        for (auto& dispatch : threads) dispatch->thread.request_stop();
        _cond.notify_all();
    }
    threads.clear();  // joins: no thread may outlive the queues it releases from
}

void MediaSyncBuffer::start() {
    Threads finished;
    {
        std::lock_guard lock(_lock);
        if (_running) return;
        _running = true;
        take_finished(finished);
        // A thread that outlived the last stop's wait is still inside a
        // callback: it ends after that callback, and the new thread does not
        // tick before it has (one releasing thread at a time).
        for (auto& dispatch : threads_) dispatch->thread.request_stop();
    }
    finished.clear();
    _video_queue.start();
    _audio_queue.start();
    if (mode_ == DispatchMode::own_thread) {
        try {
            std::lock_guard lock(_lock);
            auto dispatch = std::make_shared<DispatchThread>();
            DispatchThread* self = dispatch.get();
            self->thread =
                std::jthread([this, self](std::stop_token stop) { _coordinated_dispatch_loop(stop, self); });
            threads_.push_back(std::move(dispatch));
            ++threads_alive_;
        } catch (const std::exception& error) {
            log()->error("Could not start the dispatch thread: {}", error.what());
            {
                std::lock_guard lock(_lock);
                _running = false;
            }
            _video_queue.stop();
            _audio_queue.stop();
            throw;
        }
    }
    log()->info("MediaSyncBuffer started (single coordinated dispatch)");
}

void MediaSyncBuffer::stop() {
    Threads finished;
    DrainedCallback abandoned;  // freed with no lock held
    {
        std::unique_lock lock(_lock);
        _running = false;
        draining_ = false;
        abandoned = std::exchange(on_drained_, nullptr);
        _cond.notify_all();
        if (!threads_.empty()) {
            const std::shared_ptr<DispatchThread> current = threads_.back();
            // From a callback on the dispatch thread itself there is nothing to wait for.
            if (current->thread.get_id() != std::this_thread::get_id() &&
                !_cond.wait_for(lock, kStopJoinTimeout, [current] { return current->finished; })) {
                log()->warn("Dispatch thread still in a frame callback after {}ms; stopping without it",
                            kStopJoinTimeout.count());
            }
        }
        take_finished(finished);
    }
    finished.clear();
    _video_queue.stop();
    _audio_queue.stop();
    log()->info("MediaSyncBuffer stopped");
}

void MediaSyncBuffer::take_finished(Threads& out) {
    std::erase_if(threads_, [&out](std::shared_ptr<DispatchThread>& dispatch) {
        if (!dispatch->finished) return false;
        out.push_back(std::move(dispatch));
        return true;
    });
}

bool MediaSyncBuffer::enqueue(Medium medium, const std::shared_ptr<Packet>& frame) {
    if (!frame) return false;
    frame->media_type = medium;
    frame->cuts_before = cuts_;
    DelayQueue& queue = medium == Medium::video ? _video_queue : _audio_queue;
    // A keyframe can bring the switch of a build sooner: it may be the one
    // the release restarts at.
    const bool wake = medium == Medium::video && frame->resumes_video() && queue.is_buffering();
    const DelayQueue::Intake intake = queue.enqueue_packet(frame, may_release_on_arrival());
    if (intake == DelayQueue::Intake::refused) return false;
    if (intake == DelayQueue::Intake::released && !wake) return true;
    std::lock_guard lock(_lock);
    if (wake) _cond.notify_all();
    else notify_if_wake_moves(queue);
    return true;
}

bool MediaSyncBuffer::may_release_on_arrival() const {
    std::lock_guard lock(_lock);
    if (!_running) return false;
    // Queues first: only this thread adds frames, so a queue found with
    // nothing waiting either had nothing or was emptied by a tick that had
    // already counted itself in releases_. The dispatch thread then finds
    // nothing to release until the frame has left.
    if (!_video_queue.due_on_arrival() || !_audio_queue.due_on_arrival()) return false;
    return releases_->load() == 0;
}

void MediaSyncBuffer::notify_if_wake_moves(const DelayQueue& queue) {
    if (!sleep_until_) return;  // ticking: it looks at the queues before it sleeps
    // Only a new front can move the wake: earlier, or later by less than
    // kMergeWindow to take in the other medium's frame that arrived after
    // the thread planned (it would leave on a wake of its own otherwise). An
    // unchanged front gives the wake the thread already planned, and waking
    // it for that would cost a futile wake per enqueue.
    const auto due = queue.next_release_time();
    if (!due || *due >= *sleep_until_ + kMergeWindow) return;
    if (const auto wake = next_wake(); wake && *wake != *sleep_until_) _cond.notify_all();
}

std::int64_t MediaSyncBuffer::delay_ms() const { return _video_queue.delay_ms(); }

void MediaSyncBuffer::set_delay_ms(std::int64_t value) {
    if (value <= 0) {
        reset_to_live();
        return;
    }
    DelayQueue::Discarded discarded;
    std::lock_guard lock(_lock);
    if (draining_) return;
    _video_queue.set_delay_ms(value, discarded);
    _audio_queue.set_delay_ms(value, discarded);
    _cond.notify_all();
}

bool MediaSyncBuffer::is_buffering() const { return _video_queue.is_buffering() || _audio_queue.is_buffering(); }

BufferStats MediaSyncBuffer::stats() const {
    BufferStats stats{.video = _video_queue.stats(), .audio = _audio_queue.stats()};
    stats.delay_ms = stats.video.delay_ms;
    stats.is_building = stats.video.is_building || stats.audio.is_building;
    stats.total_bytes_buffered = stats.video.bytes_buffered + stats.audio.bytes_buffered;
    return stats;
}

void MediaSyncBuffer::reset_to_live() {
    DelayQueue::Discarded discarded;
    std::lock_guard lock(_lock);
    // When held frames are discarded the output jumps: the frames from here
    // on carry the cut, so that the owner resumes video at a keyframe.
    const bool video_jumped = _video_queue.reset_to_live(discarded);
    const bool audio_jumped = _audio_queue.reset_to_live(discarded);
    if (video_jumped || audio_jumped) ++cuts_;
    _cond.notify_all();
}

void MediaSyncBuffer::reset_stats() {
    DelayQueue::Discarded discarded;
    std::lock_guard lock(_lock);
    _video_queue.reset_stats(discarded);
    _audio_queue.reset_stats(discarded);
}

void MediaSyncBuffer::drain(DrainedCallback on_drained) {
    DelayQueue::Discarded removed;
    DrainedCallback done;
    {
        std::lock_guard lock(_lock);
        if (draining_) return;
        if (!_running) {
            done = std::move(on_drained);
        } else {
            _video_queue.close_intake(removed);
            _audio_queue.close_intake(removed);
            draining_ = true;
            on_drained_ = std::move(on_drained);
            _cond.notify_all();
            done = take_drained_if_empty();
        }
    }
    removed.clear();
    report_drained(done, 0);
}

void MediaSyncBuffer::cut_drain() {
    DelayQueue::Discarded removed;
    DrainedCallback done;
    std::int64_t dropped = 0;
    {
        std::lock_guard lock(_lock);
        if (!draining_) return;
        dropped = _video_queue.drop_all(removed) + _audio_queue.drop_all(removed);
        done = take_drained_if_empty();
    }
    removed.clear();
    report_drained(done, dropped);
}

bool MediaSyncBuffer::is_draining() const {
    std::lock_guard lock(_lock);
    return draining_;
}

std::int64_t MediaSyncBuffer::drain_remaining_ms() const {
    std::lock_guard lock(_lock);
    if (!draining_) return 0;
    const auto video = _video_queue.last_release_time(), audio = _audio_queue.last_release_time();
    if (!video && !audio) return 0;
    const auto last = std::max(video.value_or(Clock::SteadyTime::min()), audio.value_or(Clock::SteadyTime::min()));
    const auto now = clock_.steady_now();
    if (last <= now) return 0;
    if (last == Clock::SteadyTime::max()) return std::numeric_limits<std::int64_t>::max();
    return std::chrono::ceil<std::chrono::milliseconds>(last - now).count();
}

MediaSyncBuffer::DrainedCallback MediaSyncBuffer::take_drained_if_empty() {
    if (!draining_ || !_video_queue.is_empty() || !_audio_queue.is_empty()) return {};
    draining_ = false;
    _running = false;  // the dispatch thread ends
    _cond.notify_all();
    return std::exchange(on_drained_, nullptr);
}

void MediaSyncBuffer::report_drained(const DrainedCallback& done, std::int64_t dropped) {
    if (!done) return;
    try {
        done(dropped);
    } catch (const std::exception& error) {
        log()->error("Error in drain callback: {}", error.what());
    } catch (...) {
        log()->error("Error in drain callback: unknown error");
    }
}

void MediaSyncBuffer::dispatch_once() {
    if (mode_ != DispatchMode::manual) return;
    DelayQueue::Discarded removed;
    {
        std::lock_guard lock(_lock);
        if (!_running) return;
        switch_if_due(removed);
    }
    removed.clear();
    release_due({});
    DrainedCallback done;
    {
        std::lock_guard lock(_lock);
        done = take_drained_if_empty();
    }
    report_drained(done, 0);
}

void MediaSyncBuffer::switch_if_due(DelayQueue::Discarded& removed) {
    // Delay changes update both queues under _lock too, so no change can fall
    // between the two checks and the two switches.
    const auto now = clock_.steady_now();
    const bool video_due = _video_queue.check_transition(now);
    const bool audio_due = _audio_queue.check_transition(now);
    if (video_due && audio_due) {
        // Both restart at the video's keyframe, audio from the same moment.
        const auto restart = _video_queue.restart_point(now);
        _video_queue.execute_transition(now, restart, removed);
        _audio_queue.execute_transition(now, restart, removed);
    }
}

void MediaSyncBuffer::release_due(std::stop_token stop) {
    ReleasedFrames frames(releases_);  // counted before anything leaves a queue
    _video_queue.drain_ready(frames.video, stop);
    _audio_queue.drain_ready(frames.audio, stop);
    if (frames.empty() || !handoff_) return;
    try {
        handoff_(std::move(frames));
    } catch (const std::exception& error) {
        log()->error("Error in frame callback: {}", error.what());
    } catch (...) {
        log()->error("Error in frame callback: unknown error");
    }
}

std::optional<Clock::SteadyTime> MediaSyncBuffer::next_wake() const {
    using Time = std::optional<Clock::SteadyTime>;
    auto earliest = [](Time a, Time b) -> Time {
        if (!a) return b;
        if (!b) return a;
        return std::min(*a, *b);
    };
    const Time video = _video_queue.next_release_time(), audio = _audio_queue.next_release_time();
    Time wake = earliest(video, audio);
    // The switch needs both queues due.
    const Time video_switch = _video_queue.transition_time(), audio_switch = _audio_queue.transition_time();
    if (video_switch && audio_switch) wake = earliest(wake, std::max(*video_switch, *audio_switch));
    if (!wake) return std::nullopt;
    // A front frame due within kMergeWindow after the first leaves with it.
    const Clock::SteadyTime first = *wake;
    for (const Time& due : {video, audio}) {
        if (due && *due - first < kMergeWindow) wake = std::max(*wake, *due);
    }
    return wake;
}

void MediaSyncBuffer::wait_for_work(std::unique_lock<std::mutex>& lock,
                                    std::optional<std::chrono::milliseconds> fixed) {
    Clock::SteadyTime now, until;
    try {
        now = clock_.steady_now();
        until = now + fixed.value_or(kIdleWait);
        if (!fixed) {
            if (const auto wake = next_wake()) until = std::min(until, *wake);
        }
    } catch (...) {
        // The tick itself reports the error; wake as if notified soon.
        _cond.wait_for(lock, kTickInterval);
        return;
    }
    if (until <= now) return;  // already due
    sleep_until_ = until;
    _cond.wait_for(lock, until - now);
    sleep_until_.reset();
}

void MediaSyncBuffer::_coordinated_dispatch_loop(std::stop_token stop, DispatchThread* self) {
    platform::set_current_thread_name("MediaSync-Dispatch");
    bool failing = false;  // log a repeating error once, not once per tick
    std::unique_lock lock(_lock);
    // One for the thread's life: an empty deque allocates, and a tick that
    // removes nothing should not.
    DelayQueue::Discarded removed;
    while (_running && !stop.stop_requested()) {
        // An older thread's end notifies too, so its successor need not poll.
        if (threads_alive_ > 1) wait_for_work(lock, kIdleWait);
        else if (failing) wait_for_work(lock, kTickInterval);  // no busy retry of a failing tick
        else wait_for_work(lock, std::nullopt);
        if (!_running || stop.stop_requested()) break;
        if (threads_alive_ > 1) continue;  // an older thread is finishing a callback
        try {
            switch_if_due(removed);
            lock.unlock();
            removed.clear();
            release_due(stop);
            failing = false;
        } catch (const std::exception& error) {
            if (lock.owns_lock()) lock.unlock();
            if (!failing) log()->error("Error in dispatch loop: {}", error.what());
            failing = true;
        } catch (...) {
            if (lock.owns_lock()) lock.unlock();
            if (!failing) log()->error("Error in dispatch loop: unknown error");
            failing = true;
        }
        removed.clear();
        lock.lock();
        if (DrainedCallback done = take_drained_if_empty()) {
            lock.unlock();
            report_drained(done, 0);
            lock.lock();
        }
    }
    self->finished = true;
    --threads_alive_;
    _cond.notify_all();
}

}  // namespace tarvolin::buffer
