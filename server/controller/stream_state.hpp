#pragma once
// Everything the controller keeps for one stream id, grouped by how long it
// lives. The controller holds one per stream in one ordered map; used on the
// loop thread only.

#include <memory>
#include <optional>
#include <string>

#include "common/bytes.hpp"

namespace tarvolin {

class MediaSyncBuffer;
class RelayJob;
struct StreamRelay;

struct StreamState {
    // Kept while the stream is needed (`stream_needed`): a departed stream's
    // state is released once its relay is gone.
    std::shared_ptr<MediaSyncBuffer> buffer;  // `_stream_buffers`
    SharedBytes metadata;                     // `_stream_metadata`
    SharedBytes video_init;                   // `_stream_video_init`
    SharedBytes audio_init;                   // `_stream_audio_init`
    SharedBytes audio_init_ex;                // `_stream_audio_init_ex`
    // The last onExpectAdditionalMedia (the VOD track announced): the direct
    // mode sends it after the metadata on every opening and rebuild.
    SharedBytes expect_media;

    // One publisher session: cleared when the publisher leaves.
    bool connected = false;             // `_stream_connected`; a stream never seen counts as not connected
    bool buffer_running = false;        // started and not stopped since
    bool unconvertible_warned = false;  // the custom mode's drop of such audio was warned of once
    // Why the latest opening or rebuild failed, for the status; cleared by
    // one that succeeds.
    std::optional<std::string> last_failure;
    bool vod_data_left_out = false;     // the custom mode's leaving out of the VOD track's data was noted once
    // Frames of the medium have entered the buffer: a sequence header now is
    // mid-stream and must not overtake them.
    bool video_flowing = false;
    bool audio_flowing = false;
    bool video_keyframes = false;       // the publisher's video carries keyframe flags
    // The publisher has gone and its buffer still airs what it holds; the
    // relay unpublishes once it is empty.
    bool draining = false;
    // The opening or rebuild under way, with its retries; replaces
    // `_retry_task` and the openings that ran without a handle.
    std::shared_ptr<RelayJob> relay_job;

    // The relay with its send queue: from a successful opening until the
    // publisher leaves, a rebuild fails or a later opening fails.
    std::shared_ptr<StreamRelay> relay;  // `_stream_relays`
};

}  // namespace tarvolin
