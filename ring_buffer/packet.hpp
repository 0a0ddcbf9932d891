#pragma once
// Packet: the frame record that the delay buffer carries. A frame is created
// once by the stream controller and then shared: the buffer holds and hands on
// the same object, and the payload is an immutable shared buffer.
//
// Threads: a plain record. Whoever creates it fills it in; the buffer's
// enqueue stamps it, and from then on nobody changes it (PacketPtr), so any
// thread may read it.
// Owns: a share of its payload. Throws: nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/medium.hpp"

namespace tarvolin::buffer {

struct Packet {
    // The members go from the widest to the narrowest: no padding between
    // them, and the record with its shared count fits a smaller heap block.
    SharedBytes data;  // RTMP message payload, forwarded as it is
    // Wall-clock seconds at ingestion, for reports only; 0 means "stamp at enqueue".
    double timestamp = 0.0;
    std::optional<std::int64_t> pts;  // RTMP timestamp, handed back unchanged
    // Monotonic arrival time: every age (release, build, pruning) is measured
    // from it, so a wall-clock step never stalls or flushes the buffer.
    // Unset means "stamp at enqueue"; tests set it to place frames in time.
    std::optional<Clock::SteadyTime> arrival;
    // Video: how long after its decode time (pts) the picture shows; B-frames
    // make it differ from frame to frame.
    std::int32_t composition_ms = 0;
    // How many cuts (skips to live) the buffer had made in its output when
    // the frame entered it: the owner resumes video at a keyframe once the
    // count moves on (see KeyframeGate). Set by the buffer's enqueue.
    std::uint32_t cuts_before = 0;
    // Video, audio, or a data message (type 18) that travels with the media;
    // the buffer's enqueue sets it.
    Medium media_type = Medium::video;
    bool keyframe = false;         // a video frame a decoder can resume at
    bool sequence_header = false;  // decoder configuration: a cut never drops it

    std::size_t size() const { return data ? data->size() : 0; }
    // Data messages ride in a media queue but are no frames of its counters.
    bool is_frame() const { return media_type != Medium::data; }
    // A keyframe that video can resume at after a cut.
    bool resumes_video() const { return keyframe && !sequence_header; }
};

// A queued or released frame. Nothing changes a frame once it is queued.
using PacketPtr = std::shared_ptr<const Packet>;

// Receives a released frame. Runs with no lock of the delay buffer held.
using FrameCallback = std::function<void(const PacketPtr&)>;

}  // namespace tarvolin::buffer
