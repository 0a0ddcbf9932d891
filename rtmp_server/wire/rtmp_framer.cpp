#include "rtmp_server/wire/rtmp_framer.hpp"

#include <string>

#include "rtmp_server/wire/rtmp_constants.hpp"
#include "rtmp_server/wire/wire_error.hpp"

namespace tarvolin::wire {

TimestampEncoding encode_timestamp(std::int64_t timestamp) {
    if (timestamp > std::int64_t{0xFFFFFFFF})
        throw WireError("timestamp " + std::to_string(timestamp) + " does not fit 32 bits");
    TimestampEncoding enc;
    // The marker value itself needs the extension, or a reader would take it for the announcement:
    // 16777214 fits the field, 16777215 goes into the extension.
    if (timestamp >= kExtendedTimestampMarker) {
        enc.field = kExtendedTimestampMarker;
        enc.extended = true;
        enc.extension = static_cast<std::uint32_t>(timestamp);
    } else if (timestamp >= 0) {
        enc.field = static_cast<std::uint32_t>(timestamp);
    } else {
        // Below the track's base: only the low 24 bits travel, and the marker
        // value must not appear without an extension.
        enc.field = static_cast<std::uint32_t>(timestamp) & 0xFFFFFFu;
        // -1 masks to 0xFFFFFF and is sent as 0xFFFFFE, while -40 masks to 0xFFFFD8 and is sent
        // unchanged.
        if (enc.field == kExtendedTimestampMarker) enc.field = kExtendedTimestampMarker - 1;
    }
    return enc;
}

FramedMessage::FramedMessage(const OutgoingHeader& header, ByteView payload, std::uint32_t chunk_size)
    : payload_(payload), chunk_size_(chunk_size) {
    if (chunk_size == 0) throw WireError("chunk size 0");
    if (payload.size() > kMaxMessageLength)
        throw WireError("message of " + std::to_string(payload.size()) + " bytes exceeds 16777215");
    const TimestampEncoding ts = encode_timestamp(header.timestamp);
    // The header encoder gets the full timestamp when it is extended, not the marker.
    const std::uint32_t t = ts.extended ? ts.extension : ts.field;
    first_size_ = encode_chunk_header({.fmt = 0,
                                       .csid = header.csid,
                                       .timestamp = t,
                                       .length = static_cast<std::uint32_t>(payload.size()),
                                       .type = header.type,
                                       .stream_id = header.stream_id},
                                      first_);
    cont_size_ = encode_chunk_header({.fmt = 3, .csid = header.csid, .timestamp = t, .repeat_extended = ts.extended},
                                     cont_);
}

std::size_t FramedMessage::chunk_count() const {
    if (payload_.empty()) return 1;
    // Rounds up: 300 bytes at 128 give 299 / 128 + 1 = 3, and exactly 256 give 2. The empty case
    // returns earlier because size() - 1 would wrap.
    return (payload_.size() - 1) / chunk_size_ + 1;
}

std::size_t FramedMessage::buffer_count() const {
    return payload_.empty() ? 1 : 2 * chunk_count();
}

std::size_t FramedMessage::wire_size() const {
    // The first chunk has its own header, so 3 chunks add 2 continuation headers.
    return first_size_ + payload_.size() + (chunk_count() - 1) * cont_size_;
}

Bytes FramedMessage::to_bytes() const {
    Bytes out;
    out.reserve(wire_size());
    for_each_buffer([&](ByteView v) { out.insert(out.end(), v.begin(), v.end()); });
    return out;
}

}  // namespace tarvolin::wire
