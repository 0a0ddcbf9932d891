#pragma once
// Operations on the onMetaData data message ("@setDataFrame", "onMetaData",
// ECMA array of named values) and on audio bodies. They keep no state, take
// no lock (any thread), log to the "server" logger and never throw: on
// failure they hand back the input unchanged (or nothing, for the VOD audio
// packet).

#include <optional>
#include <string_view>

#include "common/bytes.hpp"
#include "server/metadata/metadata_dict.hpp"

namespace tarvolin::metadata {

class MetadataRewriter {
public:
    // The message with `audiodatarate` 128.0, `audiosamplerate` 44100.0,
    // `audiosamplesize` 16.0 and `stereo` true appended where they are missing;
    // every entry read keeps its place and value. Objects and strict arrays
    // become the strings "[object]" and "[array]".
    static Bytes _modify_audio_track_metadata(ByteView original_metadata) noexcept;

    // A complete onMetaData message of the mapping. The entry count is the
    // mapping's size, an entry that cannot be encoded (a name or text above
    // 65535 bytes) included; that entry is left out with a warning.
    static Bytes _encode_amf0_metadata(const MetadataDict& metadata_dict) noexcept;

    // Whether the header (two leading strings by marker and length, then the
    // ECMA array marker) is well formed.
    static bool _validate_amf0_metadata(ByteView metadata) noexcept;

    // The message with `vertical_canvas_plugin` "1.0.3",
    // `vertical_canvas_orientation` = orientation and `vertical_canvas_source`
    // "Tarvolin" set, when both it and the result pass the structure test.
    static Bytes _add_vertical_canvas_identification(ByteView metadata, std::string_view orientation) noexcept;

    // A plain AAC body (sound byte, packet type 0 or 1, payload) as an
    // Enhanced RTMP one-track multitrack body on track 2 under "mp4a";
    // nothing when the body is refused.
    static std::optional<Bytes> _create_vod_audio_packet(ByteView aac_data) noexcept;
};

}  // namespace tarvolin::metadata
