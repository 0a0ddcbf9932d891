#pragma once
// StreamState: everything the controller keeps for one stream id, grouped by
// how long it lives. The controller holds one per stream in one ordered map
// and releases it once nothing needs it (`stream_needed`); a stream id is
// never given twice, so what lives "for the stream's life" is never reset.
// A record: used on the loop thread only, owns its buffer and its relay,
// throws nothing.

#include <cstdint>
#include <memory>

#include "server/controller/relay_host.hpp"
#include "server/controller/stream_relay.hpp"

namespace tarvolin::buffer {
class MediaSyncBuffer;
}  // namespace tarvolin::buffer

namespace tarvolin::controller {

class StreamRelay;
struct DrainSuccessor;  // stream_controller_drain.cpp

struct StreamState {
    // For the stream's life.
    std::shared_ptr<buffer::MediaSyncBuffer> buffer;  // `_stream_buffers`: made by the connect or a first frame
    StoredMessages stored;                            // what every opening and rebuild of its relay sends first
    // What the intake has learnt of the publisher's media. A medium flows
    // once its frames have entered the buffer: a sequence header then is
    // mid-stream and must not overtake them.
    bool video_flowing = false;
    bool audio_flowing = false;
    bool video_keyframes = false;       // the publisher's video carries keyframe flags
    bool unconvertible_warned = false;  // the custom mode's drop of such audio was warned of once
    bool vod_data_left_out = false;     // the custom mode's leaving out of the VOD track's data was noted once

    // The publisher's connection: set when it connects, cleared as it leaves.
    bool connected = false;       // `_stream_connected`; a stream never seen counts as not connected
    // The publisher session its frames count in: the one its connection
    // began or joined. A drain that outlives its session counts in none.
    std::uint64_t session = 0;
    // Started on connect (in the direct mode: for the one forwarded stream,
    // or when it takes over); cleared when it stops, after a drain if one runs.
    bool buffer_running = false;
    // While connected with its buffer not running (a further stream in the
    // direct mode): its frames from its latest keyframe, what a takeover
    // starts from rather than from the next keyframe.
    OpeningBacklog waiting;

    // From the departure until the buffer has aired what it held, or the
    // drain is cut; the relay unpublishes once it is empty.
    bool draining = false;
    // A new relay to the same place that goes on after the drain.
    std::shared_ptr<DrainSuccessor> successor;

    // Made by the stream's first opening, with its job and why its latest
    // attempt failed; it holds a link (the stream's entry in
    // `_stream_relays`) from a successful opening until the publisher
    // leaves, a rebuild fails or a later opening fails.
    std::shared_ptr<StreamRelay> relay;
};

}  // namespace tarvolin::controller
