#pragma once
// MediaSyncBuffer: the delay buffer of one ingest stream. A video and an audio
// DelayQueue driven together by one dispatch thread ("MediaSync-Dispatch"),
// so both media are released in lockstep and switch to a newly built delay in
// the same tick.
//
// A frame leaves in one of two ways. Due on arrival (live, or a build from
// live, with nothing held in either queue and no batch on its way), it goes
// to its medium's callback at once, on the enqueuing thread. Otherwise the
// dispatch thread, waking once per due time, collects every frame due at that
// moment and hands them over as one ReleasedFrames: to the ReleaseHandoff,
// which passes them to the owner's loop, or, without one, to the callbacks on
// the dispatch thread, video first. Nothing is released on arrival while a
// batch is being collected or is on its way, so neither way overtakes the
// other.
//
// Cuts: a skip to live resumes at the newest keyframe the video queue holds
// that has not left yet; what is held from its arrival on, in both media,
// leaves at once (a burst of at most one keyframe interval), the rest goes.
// When that leaves out frames not shown, the cut is counted on the frames
// from the keyframe on and on every frame taken in after it
// (Packet::cuts_before), so the owner, which sees all cuts of its output in
// order, resumes there (KeyframeGate); with no keyframe held, at the next
// one. The switch to a larger delay is clean by itself: it waits, however
// long the keyframe interval, for a keyframe held in the video queue to be
// the new delay old and restarts the release there, audio from the same
// moment; the statistics show the wait (waiting_for_keyframe). A stream
// whose video carries no keyframe flag is switched anywhere.
//
// When the publisher has gone, drain() keeps releasing on schedule until the
// buffer is empty and then reports it; cut_drain() ends a drain at once.
//
// Threads: every public operation belongs to one owner thread (the event
// loop); the dispatch thread only releases. No lock of the buffer is held
// while a callback or the handoff runs.
// Owns: both queues, with the frames they hold, and its dispatch threads,
// which it joins before it goes. Throws: start() passes on the failure to
// start a thread (the buffer then stays stopped); nothing else of its own
// (what the clock throws passes through to the caller, and the dispatch
// thread logs it), and what a callback or the handoff throws is logged.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/medium.hpp"
#include "ring_buffer/buffer_stats.hpp"
#include "ring_buffer/delay_queue.hpp"
#include "ring_buffer/packet.hpp"
#include "ring_buffer/released_frames.hpp"

namespace tarvolin::buffer {

enum class DispatchMode {
    own_thread,  // start() runs the dispatch thread
    manual,      // no thread: the owner calls dispatch_once() (tests on a FakeClock)
};

class MediaSyncBuffer {
public:
    // How long stop() waits for the dispatch thread to end.
    static constexpr std::chrono::milliseconds kStopJoinTimeout{2000};
    // The wait after a tick that failed.
    static constexpr std::chrono::milliseconds kTickInterval{1};
    // Longest wait. The thread wakes when the next frame or the switch comes
    // due, and every change that brings work sooner (an enqueue, a delay
    // change, a stop) wakes it at once.
    static constexpr std::chrono::milliseconds kIdleWait{1000};
    // Front frames of both media due within this span of each other leave
    // together, at the later one's due time.
    static constexpr std::chrono::milliseconds kMergeWindow{1};

    // Receives, on the dispatch thread, the frames one tick released; it is
    // expected to pass them to the owner's loop (see ReleasedFrames).
    using ReleaseHandoff = std::function<void(ReleasedFrames&&)>;
    // Told, once, that a drain has ended; `dropped` counts the frames a cut
    // discarded (0 when the buffer emptied on schedule).
    using DrainedCallback = std::function<void(std::int64_t dropped)>;

    explicit MediaSyncBuffer(double max_duration_seconds = 120.0, std::int64_t delay_ms = 0,
                             FrameCallback on_video_ready = {}, FrameCallback on_audio_ready = {},
                             const Clock& clock = system_clock(),
                             DispatchMode mode = DispatchMode::own_thread, ReleaseHandoff handoff = {});
    // Stops and waits for every dispatch thread, however long a callback takes.
    ~MediaSyncBuffer();
    MediaSyncBuffer(const MediaSyncBuffer&) = delete;
    MediaSyncBuffer& operator=(const MediaSyncBuffer&) = delete;

    // Starts both queues and one new dispatch thread; nothing when running.
    void start();
    // Ends the dispatch thread (waiting at most kStopJoinTimeout), then stops
    // and empties both queues. Blocks the caller: call it off the event loop.
    void stop();

    // Sets the frame's media_type and takes it in: video and audio each in
    // their own queue; a data message that travels with the media in order
    // with the audio, not counted as a frame. False when not running or
    // draining (media_type is set all the same).
    bool enqueue(Medium medium, const std::shared_ptr<Packet>& frame);
    bool enqueue_video(const std::shared_ptr<Packet>& frame) { return enqueue(Medium::video, frame); }
    bool enqueue_audio(const std::shared_ptr<Packet>& frame) { return enqueue(Medium::audio, frame); }

    // The video queue's applied delay (the old delay while a build runs).
    std::int64_t delay_ms() const;
    // Applies the delay-change rules to both queues. A drain keeps its
    // schedule: only a skip to live (0) reaches a draining buffer.
    void set_delay_ms(std::int64_t value);
    // True while either queue builds a larger delay.
    bool is_buffering() const;
    BufferStats stats() const;

    void reset_to_live();  // both queues skip to live (see Cuts above)
    void reset_stats();    // both queues' counters to 0, queues emptied

    // Refuses new frames and ends any build at the applied delay; what is
    // held leaves on schedule. `on_drained` runs once the buffer is empty: on
    // the dispatch thread after the last frame was released (handed over),
    // on the calling thread when nothing is held or the buffer is not running,
    // or on the thread that cuts the drain short. It may run before the
    // handed-over frames reach the owner's loop: post from it, do not act in
    // it. The buffer then runs no more; stop() it as usual. A stop before the
    // end abandons the drain without calling back. Nothing while draining.
    void drain(DrainedCallback on_drained);
    // Ends a drain at once: what is held is discarded and counted as dropped.
    // Nothing when not draining.
    void cut_drain();
    bool is_draining() const;
    // While draining, how long until the last frame held leaves; 0 otherwise.
    std::int64_t drain_remaining_ms() const;

    // One tick of the dispatch loop: the coordinated switch when both queues
    // have it due, then every due video frame and every due audio frame, as
    // one batch. Only for DispatchMode::manual; does nothing on a buffer with
    // its own thread.
    void dispatch_once();

private:
    struct DispatchThread;

    // Shared so that a stop waiting for a thread keeps it alive while a start
    // on another thread reaps the finished ones.
    using Threads = std::vector<std::shared_ptr<DispatchThread>>;

    void _coordinated_dispatch_loop(std::stop_token stop, DispatchThread* self);
    // With _lock held: when the next frame or the switch comes due (the
    // later of two fronts within kMergeWindow); none when nothing is queued
    // and no build runs.
    std::optional<Clock::SteadyTime> next_wake() const;
    // With _lock held: sleeps for `fixed`, or else until `next_wake` (at
    // most kIdleWait), or until notified.
    void wait_for_work(std::unique_lock<std::mutex>& lock, std::optional<std::chrono::milliseconds> fixed);
    // With _lock held: the switch of both queues, when both have it due.
    void switch_if_due(DelayQueue::Discarded& removed);
    // Without any lock: due video frames, then due audio frames, as one batch.
    void release_due(std::stop_token stop);
    // Whether a frame due on arrival may leave at once: running, nothing
    // held in either queue, and no batch on its way.
    bool may_release_on_arrival() const;
    // With _lock held: wakes the dispatch thread when `queue`'s front moves
    // the wake it planned (sooner, or just later to join it).
    void notify_if_wake_moves(const DelayQueue& queue);
    void take_finished(Threads& out);
    // With _lock held: ends a drain whose queues are empty; the callback to
    // call, with no lock held, or none.
    DrainedCallback take_drained_if_empty();
    static void report_drained(const DrainedCallback& done, std::int64_t dropped);

    mutable std::mutex _lock;
    std::condition_variable _cond;  // ticks wait here; also signals a thread's end
    bool _running = false;
    DelayQueue _video_queue;
    DelayQueue _audio_queue;
    const Clock& clock_;
    const DispatchMode mode_;
    // Replaces `_dispatch_thread`: every thread not yet joined, the current
    // one last, before it threads that outlived a stop's wait. Only one of
    // them ticks at a time.
    Threads threads_;
    int threads_alive_ = 0;  // guarded by _lock
    const ReleaseHandoff handoff_;
    // Batches being collected or on their way to the loop.
    const std::shared_ptr<std::atomic<int>> releases_ = std::make_shared<std::atomic<int>>(0);
    // When the sleeping dispatch thread wakes by itself; none while it ticks.
    std::optional<Clock::SteadyTime> sleep_until_;  // guarded by _lock
    bool draining_ = false;                         // guarded by _lock
    DrainedCallback on_drained_;                    // guarded by _lock
    // Owner thread only: the cuts in the output so far, stamped on each
    // frame taken in.
    std::uint32_t cuts_ = 0;
};

}  // namespace tarvolin::buffer
