#pragma once
// The delay buffer of one ingest stream: a video and an audio DelayQueue driven
// together by one dispatch thread ("MediaSync-Dispatch"), so both media are
// released in lockstep and switch to a newly built delay in the same tick.
//
// All public operations are meant for one owner thread (the event loop).
// Release callbacks run on the dispatch thread; frames passed through while a
// delay builds reach them on the enqueuing thread. No lock of the buffer is
// held while a callback runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "ring_buffer/buffer_stats.hpp"
#include "ring_buffer/delay_queue.hpp"
#include "ring_buffer/packet.hpp"

namespace tarvolin {

enum class DispatchMode {
    own_thread,  // start() runs the dispatch thread
    manual,      // no thread: the owner calls dispatch_once() (tests on a FakeClock)
};

class MediaSyncBuffer {
public:
    // How long stop() waits for the dispatch thread to end.
    static constexpr std::chrono::milliseconds STOP_JOIN_TIMEOUT{2000};
    // Longest wait between two ticks while frames are queued or a build runs;
    // the thread wakes earlier when a frame or the switch comes due.
    static constexpr std::chrono::milliseconds TICK_INTERVAL{1};
    // Longest wait with nothing queued and no build: every change that can
    // create work (enqueue, delay change, stop) wakes the thread at once.
    static constexpr std::chrono::milliseconds IDLE_WAIT{50};

    explicit MediaSyncBuffer(double max_duration_seconds = 120.0, std::int64_t delay_ms = 0,
                             FrameCallback on_video_ready = {}, FrameCallback on_audio_ready = {},
                             const Clock& clock = system_clock(),
                             DispatchMode mode = DispatchMode::own_thread);
    // Stops and waits for every dispatch thread, however long a callback takes.
    ~MediaSyncBuffer();
    MediaSyncBuffer(const MediaSyncBuffer&) = delete;
    MediaSyncBuffer& operator=(const MediaSyncBuffer&) = delete;

    // Starts both queues and one new dispatch thread; nothing when running.
    void start();
    // Ends the dispatch thread (waiting at most STOP_JOIN_TIMEOUT), then stops
    // and empties both queues. Blocks the caller: call it off the event loop.
    void stop();

    // Set the frame's media_type and queue it; false when not running.
    bool enqueue_video(const std::shared_ptr<Packet>& frame);
    bool enqueue_audio(const std::shared_ptr<Packet>& frame);

    // The video queue's applied delay (the old delay while a build runs).
    std::int64_t delay_ms() const;
    // Applies the delay-change rules to both queues.
    void set_delay_ms(std::int64_t value);
    // True while either queue builds a larger delay.
    bool is_buffering() const;
    BufferStats stats() const;

    void reset_to_live();  // both queues skip to live
    void reset_stats();    // both queues' counters to 0, queues emptied

    // One tick of the dispatch loop: the coordinated switch when both queues
    // have it due, then every due video frame, then every due audio frame.
    // Only for DispatchMode::manual; does nothing on a buffer with its own thread.
    void dispatch_once();

private:
    struct DispatchThread;

    // Shared so that a stop waiting for a thread keeps it alive while a start
    // on another thread reaps the finished ones.
    using Threads = std::vector<std::shared_ptr<DispatchThread>>;

    void _coordinated_dispatch_loop(std::stop_token stop, DispatchThread* self);
    // With _lock held: how long the dispatch thread may sleep.
    std::chrono::nanoseconds _next_wait() const;
    // With _lock held: the switch of both queues, when both have it due.
    void _switch_if_due(DelayQueue::Discarded& removed);
    // Without any lock: due video frames, then due audio frames.
    void _release_due(std::stop_token stop);
    bool _enqueue(DelayQueue& queue, const std::shared_ptr<Packet>& frame, const char* media_type);
    void _notify();
    void _take_finished(Threads& out);

    mutable std::mutex _lock;
    std::condition_variable _cond;  // ticks wait here; also signals a thread's end
    bool _running = false;
    DelayQueue _video_queue;
    DelayQueue _audio_queue;
    const Clock& _clock;
    const DispatchMode _mode;
    // Every thread not yet joined: the current one last, before it threads that
    // outlived a stop's wait. Only one of them ticks at a time.
    Threads _threads;
    int _threads_alive = 0;  // guarded by _lock
};

}  // namespace tarvolin
