// The metadata a relay gets: rewritten for the platform's VOD audio track in
// the Twitch direct mode, as received otherwise. The stored bytes stay as
// they came.

#include "server/metadata/metadata_rewriter.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin {

SharedBytes StreamController::metadata_for_target(const SharedBytes& stored) const {
    if (!_is_twitch_direct() || !stored) return stored;
    return share_bytes(MetadataRewriter::_modify_audio_track_metadata(*stored));
}

}  // namespace tarvolin
