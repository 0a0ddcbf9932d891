#pragma once
// Reading the first bytes of FLV audio and video tag bodies, and the Enhanced
// RTMP audio forms, as far as the controller acts on them.
//
// Video: byte 0 = frame type (high nibble) | codec id; byte 1 = AVC packet type,
//        then (coded frames) a signed 24-bit composition offset.
//        In the Enhanced form bit 7 of byte 0 is set and its low nibble is the
//        packet type (0 = sequence start), followed by a FourCC.
// Audio: byte 0 = sound format (high nibble) | rate, size, channels.
//        Format 10 is AAC (byte 1: 0 = sequence header, else a raw frame).
//        Format 9 is the Enhanced header: low nibble = packet type; type 5 is
//        the multitrack form, whose byte 1 holds the multitrack kind (high
//        nibble, 0 = one track) and the packet type, then FourCC (bytes 2-5),
//        track id (byte 6) and the payload from byte 7.
//
// Any thread, no state; the records are plain values. Nothing here throws:
// a body too short for a rule reads as not matching it, and
// one_track_aac_to_plain is only given the forms found to be at least 7 bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.hpp"

namespace tarvolin::controller {

// Least length of an audio message handled as Enhanced RTMP.
inline constexpr std::size_t ENHANCED_RTMP_MIN_HEADER_SIZE = 5;

// A decoder configuration: an AVC sequence header (key frame, packet type 0)
// or an Enhanced RTMP video sequence start (HEVC, AV1, ...).
bool is_video_sequence_header(ByteView data);

// A frame a decoder can resume at: frame type 1 (bits 4-7 of byte 0, or bits
// 4-6 in the Enhanced form), not a sequence header.
bool is_video_keyframe(ByteView data);

// A video frame's composition offset in ms (its presentation time minus its
// decode time, non-zero in streams with B-frames): the signed 24-bit value
// of an AVC or HEVC coded frame (bytes 2-4, or 5-7 after the Enhanced form's
// FourCC); 0 for any other form.
std::int32_t video_composition_ms(ByteView data);

struct EnhancedAudio {
    std::uint8_t first_byte = 0;
    bool sequence_start = false;
    std::optional<std::uint8_t> track_id;  // multitrack forms of 7 bytes or more
    std::string fourcc;                    // "" when the message is too short
    // The one-track multitrack form carrying AAC ("mp4a"), a sequence start or
    // coded frame of at least 7 bytes: the only form turned into plain AAC.
    bool one_track_aac = false;
};

// Sound format 9 with at least ENHANCED_RTMP_MIN_HEADER_SIZE bytes, else nullopt.
std::optional<EnhancedAudio> parse_enhanced_audio(ByteView data);

// 0xAF, then 0x00 (sequence start) or 0x01 (coded frame), then bytes 7 on:
// the one-track AAC form turned into a plain AAC tag body.
Bytes one_track_aac_to_plain(ByteView data, bool sequence_start);

enum class AudioAction {
    enqueue,                 // plain audio, short messages, Enhanced frames passed on as they are
    store_aac_header,        // plain AAC sequence header
    store_enhanced_header,   // Enhanced sequence start (custom mode: also converted when possible)
    convert_and_enqueue,     // custom mode: one-track AAC frame of more than 7 bytes
    drop_vod_track,          // custom mode: the platform's VOD track (track id 1)
    drop_unconvertible,      // custom mode: an Enhanced form or codec with no plain AAC equivalent
};

struct AudioPlan {
    AudioAction action = AudioAction::enqueue;
    std::optional<EnhancedAudio> enhanced;
};

// What the intake does with one audio message in the given forwarding mode.
AudioPlan plan_audio(ByteView data, bool twitch_direct);

}  // namespace tarvolin::controller
