#pragma once
// KeyframeGate: after a cut in the output video must resume at a keyframe, or
// the picture shows artefacts until the next one. The gate sits where the
// released frames go on to a relay, the one point of the road that sees every
// cut in the order the frames left: the buffer's own (a skip to live), which
// it counts on each frame it takes in (Packet::cuts_before), and the owner's
// (a new or rebuilt relay), which the buffer never sees. A frame whose count
// has moved on cuts the gate before it is looked at.
//
// After a cut the gate turns frames away: video until a keyframe, audio and
// the data messages that travel with it until video has resumed. A sequence
// header always passes, in order, and never counts as the keyframe. A stream
// whose video carries no keyframe flag is never held. The first video and
// the first audio frame to pass after a cut are told apart; the video one is
// where the owner moves both media's timestamps by one offset.
//
// Threads: none; a value used by one thread. Owns: nothing. Throws: nothing.

#include <cstdint>
#include <utility>

#include "common/medium.hpp"
#include "ring_buffer/packet.hpp"

namespace tarvolin::buffer {

class KeyframeGate {
public:
    enum class Verdict {
        turned_away,
        passes,
        first_after_cut,  // passes, the first frame of its medium since a cut
    };

    // A cut of the owner's: hold frames until the next keyframe, when the
    // stream's video carries keyframe flags.
    void cut(bool video_has_keyframes) {
        waiting_ = video_has_keyframes;
        first_video_ = first_audio_ = true;
    }

    // Whether `frame` may pass; a keyframe opens the gate.
    Verdict admit(const Packet& frame, bool video_has_keyframes) {
        if (frame.cuts_before != cuts_seen_) {
            cuts_seen_ = frame.cuts_before;
            cut(video_has_keyframes);
        }
        if (frame.sequence_header) return Verdict::passes;
        const bool video = frame.media_type == Medium::video;
        if (waiting_) {
            if (!video || !frame.keyframe) return Verdict::turned_away;
            waiting_ = false;
        }
        if (!frame.is_frame()) return Verdict::passes;
        return std::exchange(video ? first_video_ : first_audio_, false) ? Verdict::first_after_cut
                                                                         : Verdict::passes;
    }

private:
    bool waiting_ = false;
    bool first_video_ = false;
    bool first_audio_ = false;
    std::uint32_t cuts_seen_ = 0;  // the buffer's cut count on the last frame looked at
};

}  // namespace tarvolin::buffer
