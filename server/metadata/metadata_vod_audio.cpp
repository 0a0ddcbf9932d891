// The VOD track's audio packet: a plain AAC body rewrapped as an Enhanced
// RTMP one-track multitrack body. The one-track form has no size field: the
// track's body runs to the end of the message.

#include "server/metadata/metadata_log.hpp"
#include "server/metadata/metadata_rewriter.hpp"

namespace tarvolin::metadata {

std::optional<Bytes> MetadataRewriter::_create_vod_audio_packet(ByteView aac_data) noexcept {
    const auto& log = metadata::log();
    try {
        if (aac_data.size() < 2) {
            log->warn("Invalid AAC data for VOD packet creation: {} bytes", aac_data.size());
            return std::nullopt;
        }
        const int aac_packet_type = aac_data[1];
        if (aac_packet_type != 0 && aac_packet_type != 1) {
            log->warn("Invalid AAC packet type: {}, expected 0 or 1", aac_packet_type);
            return std::nullopt;
        }
        const ByteView payload = aac_data.subspan(2);
        if (payload.empty()) {
            log->warn("Empty AAC payload after header removal");
            return std::nullopt;
        }
        constexpr Byte kExtendedMultitrack = 0x95;  // sound format 9 (extended), packet type 5 (multitrack)
        constexpr Byte kTrackId = 2;
        Bytes packet{kExtendedMultitrack, static_cast<Byte>(aac_packet_type), 'm', 'p', '4', 'a', kTrackId};
        packet.insert(packet.end(), payload.begin(), payload.end());
        log->debug("Created VOD audio packet: {} bytes (track 2, packet_type={})", packet.size(), aac_packet_type);
        return packet;
    } catch (...) {
        log->warn("Failed to create VOD audio packet: {}", metadata::current_failure());
        return std::nullopt;
    }
}

}  // namespace tarvolin::metadata
