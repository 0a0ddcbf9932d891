#pragma once
// After a cut in the output (a skip to live, a new or rebuilt relay) video
// must resume at a keyframe, or the picture shows artefacts until the next
// one. The gate turns frames away until then: video until a keyframe, audio
// (and the data messages that travel with it) until video has resumed. A
// sequence header always passes, in order, and never counts as the keyframe.
// A stream whose video carries no keyframe flag is never held.

#include "ring_buffer/packet.hpp"

namespace tarvolin {

class KeyframeGate {
public:
    // A cut: hold frames until the next keyframe, when the stream's video
    // carries keyframe flags.
    void cut(bool video_has_keyframes) { waiting_ = video_has_keyframes; }
    void open() { waiting_ = false; }
    bool waiting() const { return waiting_; }

    // Whether `frame` may pass; a keyframe opens the gate.
    bool admit(const Packet& frame, bool video) {
        if (!waiting_ || frame.sequence_header) return true;
        if (!video || !frame.keyframe) return false;
        waiting_ = false;
        return true;
    }

private:
    bool waiting_ = false;
};

}  // namespace tarvolin
