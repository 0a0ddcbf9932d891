#pragma once
// Outgoing timestamps of one stream: they start at 0 after each (re)start of
// its relay and never go backwards.
//
// One origin per stream: the first frame of either medium after a restart sets
// the offset of both, so the spacing between audio and video that the
// publisher sent is kept. A step back (a delay build replaying frames already
// sent) is sent one frame interval (the medium's last step) after the last
// timestamp, so it neither overlaps that frame nor goes backwards, and
// re-anchors that medium's offset: the frames after it keep their spacing.
//
// Threads: none; a value used by one thread (its relay's, the loop thread).
// Owns: nothing. Throws: nothing.

#include <cstdint>
#include <optional>

#include "common/medium.hpp"

namespace tarvolin::controller {

struct ForwardTimestamp {
    std::uint32_t ts = 0;
    bool offset_set = false;          // this frame set the origin
    std::optional<std::int64_t> regressed_from;  // the computed value before re-anchoring
    std::int64_t last = -1;           // the previous timestamp of the medium, -1 when none
};

class ForwardTimeline {
public:
    // `medium` video or audio. `pts` in ms, or nullopt for a frame that carries none (then the time
    // since the stream's wall-clock base counts). `now_wall` in seconds.
    // `after_cut`: the first frame of the medium after a cut in the stream
    // (a skip to live): it goes one frame interval after the last timestamp,
    // whichever way its own jumped.
    ForwardTimestamp next(Medium medium, std::optional<std::int64_t> pts, double now_wall, bool after_cut = false);

    // Forget both media's origins and last timestamps; frames without a pts
    // count from `now_wall`.
    void restart(double now_wall);

    std::optional<std::int64_t> offset(Medium medium) const { return track(medium).offset; }
    std::optional<std::int64_t> last(Medium medium) const { return track(medium).last; }

private:
    struct Track {
        std::optional<std::int64_t> offset;
        std::optional<std::int64_t> last;
        std::int64_t interval = 1;  // the last step forward; 1 ms before there is one
    };
    Track& track(Medium medium) { return medium == Medium::video ? video_ : audio_; }
    const Track& track(Medium medium) const { return medium == Medium::video ? video_ : audio_; }

    Track video_;
    Track audio_;
    std::optional<double> wall_base_;
};

}  // namespace tarvolin::controller
