#include "server/controller/media_tags.hpp"

namespace tarvolin::controller {
namespace {

constexpr std::uint8_t kSoundFormatAac = 10;
constexpr std::uint8_t kSoundFormatExHeader = 9;
constexpr std::uint8_t kAudioPacketMultitrack = 5;
constexpr std::uint8_t kMultitrackOneTrack = 0;
constexpr std::uint8_t kMultitrackManyTracks = 1;
constexpr std::size_t kOneTrackPayloadOffset = 7;
constexpr std::uint8_t kCodecAvc = 7;
constexpr std::uint8_t kCodecHevc = 12;  // the legacy form some publishers use for HEVC
constexpr std::uint8_t kAvcPacketNalu = 1;
// The Enhanced form's coded frames that carry a composition offset
// (CodedFramesX carries none: 0).
constexpr std::uint8_t kVideoPacketCodedFrames = 1;

std::string fourcc_at(ByteView data, std::size_t offset) {
    if (data.size() < offset + 4) return {};
    return std::string(as_text(data.subspan(offset, 4)));
}

}  // namespace

bool is_video_sequence_header(ByteView data) {
    if (data.size() < 2) return false;
    const std::uint8_t first = data[0];
    if (first & 0x80) return (first & 0x0F) == 0;
    // 0x17 0x00 is a sequence header, while 0x17 0x01 is an ordinary key frame.
    return (first >> 4) == 1 && data[1] == 0;
}

bool is_video_keyframe(ByteView data) {
    if (data.empty()) return false;
    const std::uint8_t first = data[0];
    // The mask removes the Enhanced flag from the frame type: 0x91 shifts to 9, and 9 & 7 is 1, a
    // key frame.
    const int frame_type = (first & 0x80) ? (first >> 4) & 0x07 : first >> 4;
    return frame_type == 1 && !is_video_sequence_header(data);
}

std::int32_t video_composition_ms(ByteView data) {
    if (data.empty()) return 0;
    std::size_t at = 0;
    if (data[0] & 0x80) {
        if ((data[0] & 0x0F) != kVideoPacketCodedFrames) return 0;
        at = 5;
    } else {
        const std::uint8_t codec = data[0] & 0x0F;
        if ((codec != kCodecAvc && codec != kCodecHevc) || data.size() < 2 || data[1] != kAvcPacketNalu) return 0;
        at = 2;
    }
    if (data.size() < at + 3) return 0;
    const std::uint32_t raw = (std::uint32_t{data[at]} << 16) | (std::uint32_t{data[at + 1]} << 8) | data[at + 2];
    return static_cast<std::int32_t>(raw << 8) >> 8;  // sign-extended from 24 bits
}

std::optional<EnhancedAudio> parse_enhanced_audio(ByteView data) {
    // The minimum of 5 bytes makes data[1] readable below and covers the FourCC at bytes 1 to 4 of
    // the form without multitrack.
    if (data.size() < ENHANCED_RTMP_MIN_HEADER_SIZE || (data[0] >> 4) != kSoundFormatExHeader) {
        return std::nullopt;
    }
    EnhancedAudio audio;
    audio.first_byte = data[0];
    const bool multitrack = (data[0] & 0x0F) == kAudioPacketMultitrack;
    if (!multitrack) {
        audio.sequence_start = (data[0] & 0x0F) == 0;
        audio.fourcc = fourcc_at(data, 1);
        return audio;
    }
    const std::uint8_t kind = data[1] >> 4;
    const std::uint8_t packet_type = data[1] & 0x0F;
    audio.sequence_start = packet_type == 0;
    if (kind == kMultitrackOneTrack || kind == kMultitrackManyTracks) {
        // The FourCC sits one byte later here, so a 5-byte message passes the length test above
        // but yields "".
        audio.fourcc = fourcc_at(data, 2);
        if (data.size() >= kOneTrackPayloadOffset) audio.track_id = data[6];
    }
    audio.one_track_aac = kind == kMultitrackOneTrack && packet_type <= 1 && audio.fourcc == "mp4a" &&
                          data.size() >= kOneTrackPayloadOffset;
    return audio;
}

// `data` must hold at least 7 bytes, or the size subtraction wraps around; one_track_aac being
// true guarantees that.
Bytes one_track_aac_to_plain(ByteView data, bool sequence_start) {
    Bytes out;
    out.reserve(2 + data.size() - kOneTrackPayloadOffset);
    out.push_back(0xAF);
    out.push_back(sequence_start ? 0x00 : 0x01);
    out.insert(out.end(), data.begin() + kOneTrackPayloadOffset, data.end());
    return out;
}

AudioPlan plan_audio(ByteView data, bool twitch_direct) {
    AudioPlan plan;
    if (data.size() < 2) return plan;
    if ((data[0] >> 4) == kSoundFormatAac) {
        if (data[1] == 0) plan.action = AudioAction::store_aac_header;
        return plan;
    }
    plan.enhanced = parse_enhanced_audio(data);
    if (!plan.enhanced) return plan;
    const EnhancedAudio& audio = *plan.enhanced;
    if (!twitch_direct) {
        // Tested before convertibility, so track 1 is dropped as the VOD track whatever its codec.
        if (audio.track_id == 1) {
            plan.action = AudioAction::drop_vod_track;
            return plan;
        }
        // This also drops Enhanced audio without the multitrack form, since one_track_aac is never
        // set for it.
        if (!audio.one_track_aac) {
            plan.action = AudioAction::drop_unconvertible;
            return plan;
        }
    }
    if (audio.sequence_start) {
        plan.action = AudioAction::store_enhanced_header;
    } else if (!twitch_direct && data.size() > kOneTrackPayloadOffset) {
        // Outside direct mode only one-track AAC gets this far. A message of exactly 7 bytes has
        // no payload to convert and keeps the default action.
        plan.action = AudioAction::convert_and_enqueue;
    }
    return plan;
}

}  // namespace tarvolin::controller
