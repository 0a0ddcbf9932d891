#pragma once
// One medium's frame queue with its delay states. Passive: the owning
// MediaSyncBuffer drives it (enqueue from the event loop, transition checks and
// releases from its dispatch thread).
//
// States:   live     delay 0, no build: everything queued leaves at the next release
//           building a larger delay builds up; each accepted frame is also passed
//                    on at once; nothing is released
//           delayed  frames leave from the front once they are delay_ms old
//
// Every operation is atomic under the queue's own lock; the frame callback and
// the freeing of removed frames always run with that lock released.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/clock.hpp"
#include "ring_buffer/buffer_stats.hpp"
#include "ring_buffer/packet.hpp"

namespace tarvolin {

class DelayQueue {
    struct Entry {
        PacketPtr packet;
        bool passed_through = false;  // already handed on during a build
    };

public:
    // Frames taken out of the queue by an operation, for the caller to free
    // once it holds no lock (freeing a long queue takes a while).
    using Discarded = std::deque<Entry>;

    // `max_duration_seconds` is the retention span kept beyond the delay.
    // `delay_ms` applies at once (delayed mode when above 0, no build).
    explicit DelayQueue(double max_duration_seconds = 120.0, std::int64_t delay_ms = 0,
                        FrameCallback on_packet_ready = {}, const Clock& clock = system_clock());
    DelayQueue(const DelayQueue&) = delete;
    DelayQueue& operator=(const DelayQueue&) = delete;

    // The applied delay; while a build runs, the delay from before it.
    std::int64_t delay_ms() const;
    // The delay-change rules: 0 (or negative) skips to live and discards the
    // queue, a larger value starts or retargets a build, a smaller one applies
    // at once without removing anything.
    void set_delay_ms(std::int64_t value);
    void set_delay_ms(std::int64_t value, Discarded& discarded);
    std::int64_t applied_delay_ms() const;
    bool is_buffering() const;

    // Whether the build has run long enough for the switch to its target.
    bool check_transition(Clock::SteadyTime current_time) const;
    // Switches a build to its target if the switch is (still) due at
    // `current_time`: frames older than the target are removed from the front.
    void execute_transition(Clock::SteadyTime current_time);
    void execute_transition(Clock::SteadyTime current_time, Discarded& removed);
    void reset_to_live();  // the same as set_delay_ms(0)
    void reset_to_live(Discarded& discarded);

    void start();
    void stop();         // refuse frames, discard the queue, end any build
    void reset_stats();  // counters to 0, discard the queue, end any build; delay kept
    void reset_stats(Discarded& discarded);

    // False when the queue is stopped (the frame is then left untouched).
    // Stamps an unset `timestamp`/`arrival`; during a build, also hands the
    // frame to the callback at once, on the calling thread.
    // The caller must not change the frame afterwards.
    bool enqueue_packet(const std::shared_ptr<Packet>& frame);
    // Releases every due frame to the callback, one at a time, until none is
    // due or `stop` is requested (checked between frames).
    void drain_ready(std::stop_token stop = {});
    // The same, collecting the due frames in `out` instead of calling back.
    void drain_ready_into(std::vector<PacketPtr>& out, std::stop_token stop = {});

    // Live with nothing queued: a frame arriving now is due at once.
    bool is_live_and_empty() const;
    // Release on arrival: when the queue runs live with nothing queued,
    // stamps `frame`, counts it as received and sent and hands it to the
    // callback at once, on the calling thread. False, with the frame left
    // untouched, otherwise (the frame then goes through enqueue_packet).
    bool release_on_arrival(const std::shared_ptr<Packet>& frame);

    std::int64_t span_ms() const;
    QueueStats stats() const;

    // When the front frame comes due (already past in live mode); none when
    // the queue is empty or building.
    std::optional<Clock::SteadyTime> next_release_time() const;
    // When the running build's switch comes due; none without a build.
    std::optional<Clock::SteadyTime> transition_time() const;

private:
    using Lock = std::lock_guard<std::mutex>;

    PacketPtr _dequeue_one();
    void _prune_old_packets(Clock::SteadyTime now, Discarded& removed);
    // Moves the front frames older than `limit_ms` to `removed`, each counted
    // as a drop unless it was passed on during a build and
    // `passed_through_dropped` is false; returns how many.
    std::int64_t _remove_older_than(Clock::SteadyTime now, double limit_ms, bool passed_through_dropped,
                                    Discarded& removed);
    bool _transition_due(Clock::SteadyTime now) const;
    void _end_build();
    void _take_all(Discarded& out);
    std::int64_t _span_ms() const;
    void _call_back(const PacketPtr& frame, const char* error_format) const;

    mutable std::mutex _lock;
    std::deque<Entry> _packets;
    const double _max_span;
    std::int64_t _delay_ms;
    std::int64_t _applied_ms = 0;
    const FrameCallback _on_packet_ready;
    const Clock& _clock;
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
};

}  // namespace tarvolin
