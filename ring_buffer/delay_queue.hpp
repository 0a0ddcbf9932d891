#pragma once
// DelayQueue: one medium's frame queue with its delay states. Passive: the
// owning MediaSyncBuffer drives it.
//
// States:   live     delay 0, no build: everything queued leaves at the next release
//           building a larger delay builds up while the output keeps the applied
//                    delay: frames are passed on once that old (at once from
//                    live) and kept for the switch
//           delayed  frames leave from the front once they are delay_ms old
//
// At the switch to a larger delay the release restarts at a keyframe held in
// the queue (the restart point); where frames carry keyframes the switch
// waits, the output keeping the old delay, until one is the new delay old,
// however long the keyframe interval is.
// Frames before the restart point that were passed on are removed, those not
// yet passed on still leave at the old delay; from the restart point on
// frames leave at the new delay. Viewers thus never see the stream less
// delayed than before, and only the difference is shown twice.
//
// A frame leaves in one of two ways: on arrival, to the frame callback on the
// enqueuing thread, when the owner allows it and the frame is due at once
// (enqueue_packet); or with the due frames the owner's release step collects
// (drain_ready).
//
// Threads: the owner's thread enqueues and changes the delay; its dispatch
// thread checks and executes the switch and collects due frames. Every
// operation is atomic under the queue's own lock; the frame callback and the
// freeing of removed frames always run with that lock released.
// Owns: the queued frames (shared with whoever holds them too) and the frame
// callback. Throws: nothing of its own; what the clock throws passes through
// with the lock released, and what the callback throws is logged.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/clock.hpp"
#include "ring_buffer/buffer_stats.hpp"
#include "ring_buffer/packet.hpp"

namespace tarvolin::buffer {

// Calls `callback` with `frame`; what it throws is logged at ERROR as
// `error_format` with the error's text, and goes no further.
void call_frame_callback(const FrameCallback& callback, const PacketPtr& frame, const char* error_format);

class DelayQueue {
    struct Entry {
        PacketPtr packet;
    };

public:
    // Frames taken out of the queue by an operation, for the caller to free
    // once it holds no lock (freeing a long queue takes a while).
    using Discarded = std::deque<Entry>;

    // What enqueue_packet did with a frame.
    enum class Intake {
        refused,   // the queue is stopped: the frame is left untouched
        queued,    // it waits for a release step
        released,  // it was due at once and went to the frame callback
    };

    // `max_duration_seconds` is the retention span kept beyond the delay.
    // `delay_ms` applies at once (delayed mode when above 0, no build).
    // `on_packet_ready` receives the frames released on arrival.
    explicit DelayQueue(double max_duration_seconds = 120.0, std::int64_t delay_ms = 0,
                        FrameCallback on_packet_ready = {}, const Clock& clock = system_clock());
    DelayQueue(const DelayQueue&) = delete;
    DelayQueue& operator=(const DelayQueue&) = delete;

    // The applied delay; while a build runs, the delay from before it.
    std::int64_t delay_ms() const;
    // The delay-change rules: 0 (or negative) skips to live and discards
    // what is held but for the frames waiting at an applied delay of 0 (they
    // leave next, as they would have) and the sequence headers not yet passed
    // on (a skip_to_live that keeps no other frame), a larger value
    // starts or retargets a build, a smaller one applies at once without
    // removing anything.
    void set_delay_ms(std::int64_t value);
    void set_delay_ms(std::int64_t value, Discarded& discarded);
    std::int64_t applied_delay_ms() const;
    bool is_buffering() const;

    // Whether the build has run long enough for the switch to its target.
    // In a queue whose frames carry keyframes, the switch to a larger delay
    // also waits until a keyframe held is the target old.
    bool check_transition(Clock::SteadyTime current_time) const;
    // Where the release restarts at the switch to a larger delay: the arrival
    // of the youngest keyframe held that is at least the target old (after
    // any sequence header passed on); none when there is none (or no larger
    // delay builds).
    std::optional<Clock::SteadyTime> restart_point(Clock::SteadyTime current_time) const;
    // Switches a build to its target if the switch is (still) due at
    // `current_time`. To a larger delay the release restarts at `restart`
    // (this queue's own restart point when not given; without one, at the
    // frame exactly target old); to a smaller one it just goes on.
    void execute_transition(Clock::SteadyTime current_time);
    void execute_transition(Clock::SteadyTime current_time, Discarded& removed);
    void execute_transition(Clock::SteadyTime current_time, std::optional<Clock::SteadyTime> restart,
                            Discarded& removed);
    void reset_to_live();  // the same as set_delay_ms(0)
    void reset_to_live(Discarded& discarded);

    // Where a skip to live resumes the output, asked of a video queue:
    // `resume` is the arrival of the newest keyframe held that has not left
    // yet (beyond those waiting at an applied delay of 0, which are live
    // output), so that the frames from there leave at once (a burst of at most
    // one keyframe interval) instead of the picture waiting for the next
    // one; before every frame when that keyframe is the next to leave or
    // nothing is held; after every frame when no keyframe is held (the
    // output then resumes at the next one). `cuts`: frames not yet shown are
    // left out, so the output jumps.
    struct SkipPoint {
        Clock::SteadyTime resume = Clock::SteadyTime::min();
        bool cuts = false;
    };
    SkipPoint skip_point() const;
    // Skips to live keeping, of the frames that have not left yet, those
    // waiting at an applied delay of 0, those that arrived at `resume` or
    // later and every sequence header: they leave at the next release, the
    // rest is discarded. With `restamp`, the frames kept from `resume` on are
    // replaced by copies carrying it as their cut count (Packet::cuts_before),
    // so the owner sees the cut where they begin.
    void skip_to_live(Clock::SteadyTime resume, std::optional<std::uint32_t> restamp, Discarded& discarded);

    void start();
    void stop();         // refuse frames, discard the queue, end any build
    void reset_stats();  // counters to 0, discard the queue, end any build; delay kept
    void reset_stats(Discarded& discarded);
    // The publisher has gone: refuse new frames and end any build at the
    // applied delay (what was passed on is removed), so that what is held
    // leaves on schedule.
    void close_intake(Discarded& removed);
    // Discards everything held, counted as dropped; returns how many.
    std::int64_t drop_all(Discarded& removed);
    bool is_empty() const;

    // Takes a frame in: stamps an unset `timestamp`/`arrival` and counts it
    // as received. With `release_if_due`, a frame that is due at once and
    // overtakes nothing (see due_on_arrival) goes to the frame callback
    // right away, on the calling thread: counted as sent when live, kept for
    // the switch (passed on) while a build runs. Otherwise it is queued, and
    // frames beyond the retention span are pruned. The caller must not
    // change the frame afterwards.
    Intake enqueue_packet(const std::shared_ptr<Packet>& frame, bool release_if_due = false);
    // The release step: every due frame, in order, appended to `out`, until
    // none is due or `stop` is requested (checked between frames).
    void drain_ready(std::vector<PacketPtr>& out, std::stop_token stop = {});

    // A frame arriving now is due at once and overtakes nothing: live with
    // nothing queued, or building from live with everything queued passed on.
    bool due_on_arrival() const;

    std::int64_t span_ms() const;
    QueueStats stats() const;

    // When the next frame to pass on comes due (already past in live mode);
    // none when there is none. Saturates at the clock's end.
    std::optional<Clock::SteadyTime> next_release_time() const;
    // When the last frame held comes due; none when none is held.
    std::optional<Clock::SteadyTime> last_release_time() const;
    // When the running build's switch comes due; none without a build, or
    // while it waits for a keyframe yet to come.
    std::optional<Clock::SteadyTime> transition_time() const;

private:
    using Lock = std::lock_guard<std::mutex>;

    // The front frame when it is due, taken out (or, during a build, passed
    // on); none otherwise. Takes _lock.
    // A video frame leaves: the latest picture shown so far moves on.
    void note_released(const Packet& frame);
    // Where the frames a skip keeps end: those waiting at a delay of 0, then
    // the B-frames that complete the pictures already sent (a decoder could
    // not place the last reference frame sent without them).
    std::size_t kept_prefix_end(Clock::SteadyTime now) const;
    PacketPtr _dequeue_one();
    // The functions below run with _lock held.
    // Removes, each counted as a drop, the front frames beyond the retention
    // span (which a build stretches to its target); made only when there is
    // something to prune (an empty deque still allocates).
    void _prune_old_packets(Clock::SteadyTime now, std::optional<Discarded>& pruned);
    double prune_horizon_ms() const;
    // Moves the frames passed on during a build to `removed`; returns how many.
    std::int64_t remove_passed_on(Discarded& removed);
    void pop_front(Discarded& removed);
    bool transition_due(Clock::SteadyTime now) const;
    std::optional<Clock::SteadyTime> held_transition_time() const;
    // See restart_point; without `now`, the oldest keyframe held.
    std::optional<Clock::SteadyTime> restart_keyframe(std::optional<Clock::SteadyTime> now = std::nullopt) const;
    void note_keyframe(const Packet& frame);
    // The delay `frame` leaves at.
    std::int64_t delay_for(const Packet& frame) const;
    bool due_now() const;
    void end_build();
    // Ends a build without switching: what was passed on is removed.
    void end_build_keeping_delay(Discarded& removed);
    void take_all(Discarded& out);
    void skip_locked(Clock::SteadyTime resume, std::optional<std::uint32_t> restamp, Discarded& discarded);
    // The end of the frames not passed on that wait at an applied delay of 0
    // (behind a batch on its way): a prefix of them.
    std::size_t due_prefix_end(Clock::SteadyTime now) const;
    Clock::SteadyTime built_time() const;
    // The build is complete, but the switch waits for a keyframe held to be
    // the target old.
    bool waits_for_keyframe(Clock::SteadyTime now) const;
    std::int64_t held_span_ms() const;

    mutable std::mutex _lock;
    std::deque<Entry> _packets;
    const double _max_span;
    std::int64_t _delay_ms;
    std::int64_t _applied_ms = 0;
    const FrameCallback _on_packet_ready;
    const Clock& clock_;
    std::int64_t _rx_count = 0;
    std::int64_t _tx_count = 0;
    std::int64_t _drop_count = 0;
    std::int64_t _queued_bytes = 0;
    bool _running = false;
    // A build runs exactly while _buffering: only then is _target_ms above 0
    // (0 otherwise) and _buffer_start_time the moment the build (re)started.
    bool _buffering = false;
    Clock::SteadyTime _buffer_start_time{};
    std::int64_t _target_ms = 0;
    // During a build, the frames at the front already passed on (always a
    // prefix: a frame is passed on only after every one before it); 0 otherwise.
    std::size_t passed_on_ = 0;
    // After a switch to a larger delay, frames that arrived before the restart
    // point and were not passed on yet still leave at the old delay.
    std::optional<Clock::SteadyTime> old_delay_until_;
    std::int64_t old_delay_ms_ = 0;
    // The latest presentation time (pts + composition) of the video frames
    // that have left since the output last (re)started at a keyframe.
    std::optional<std::int64_t> presented_until_;
    // A keyframe has come since the last statistics reset (a new publisher):
    // the switch to a larger delay can wait for one.
    bool keyframes_seen_ = false;
};

}  // namespace tarvolin::buffer
