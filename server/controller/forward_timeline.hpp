#pragma once
// Outgoing timestamps of one stream: they start at 0 after each (re)start of
// its relay and never go backwards.
//
// One origin per stream: the first frame of either medium after a restart sets
// the offset of both, so the spacing between audio and video that the
// publisher sent is kept. A cut (a skip to live, the switch to a built delay,
// a (re)opening) is taken at the video keyframe that resumes: both media move
// by one offset there, chosen so that the keyframe's decode time goes on one
// frame interval after the last one sent, its presentation time (decode time
// plus the composition offset of B-frame streams) comes after every picture
// already sent, and the audio that follows it goes on after the last audio
// sent. Audio and data messages stamped before that keyframe belong to the
// span the cut left out and are not sent.
//
// Without a cut a step back (a stream whose video carries no keyframe flag,
// switched anywhere) is sent one frame interval (the medium's last step)
// after the last timestamp, and re-anchors that medium's offset: the frames
// after it keep their spacing.
//
// Threads: none; a value used by one thread (its relay's, the loop thread).
// Owns: nothing. Throws: nothing.

#include <cstdint>
#include <optional>

#include "common/medium.hpp"

namespace tarvolin::controller {

// What the timeline reads of one frame.
struct TimelineFrame {
    Medium medium = Medium::video;
    // The RTMP timestamp in ms (the decode time of video), or nullopt for a
    // frame that carries none (then the time since the stream's wall-clock
    // base counts).
    std::optional<std::int64_t> pts;
    std::int64_t composition_ms = 0;  // video: presentation minus decode time
    bool keyframe = false;            // video: a decoder can resume here
    // The first frame of its medium past the keyframe gate after a cut.
    bool after_cut = false;
};

struct ForwardTimestamp {
    std::uint32_t ts = 0;
    bool offset_set = false;          // this frame set the origin
    // An audio frame or data message from before the keyframe a cut resumed
    // at: not sent.
    bool before_cut = false;
    std::optional<std::int64_t> regressed_from;  // the computed value before re-anchoring
    std::int64_t last = -1;           // the previous timestamp of the medium, -1 when none
};

class ForwardTimeline {
public:
    // `now_wall` in seconds. A data message goes on the audio's timeline
    // (its origin, the video's before any audio) and moves no medium's last
    // timestamp.
    ForwardTimestamp next(const TimelineFrame& frame, double now_wall);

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

    // The timestamp of the video frame a cut resumes at, with video sent
    // before it; moves both offsets.
    std::int64_t resume_at(const TimelineFrame& frame);
    ForwardTimestamp data_timestamp(const TimelineFrame& frame) const;

    Track video_;
    Track audio_;
    std::optional<std::int64_t> presented_last_;  // the latest presentation time of the video sent
    std::optional<std::int64_t> cut_pts_;         // the pts of the keyframe the latest cut resumed at
    std::optional<double> wall_base_;
};

}  // namespace tarvolin::controller
