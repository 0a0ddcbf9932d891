#include "rtmp_server/wire/rtmp_control.hpp"

#include "common/logging.hpp"
#include "rtmp_server/wire/byte_order.hpp"
#include "rtmp_server/wire/rtmp_framer.hpp"
#include "rtmp_server/wire/wire_error.hpp"

namespace tarvolin::wire {

namespace {
Bytes u32_body(std::uint32_t value) {
    Bytes out;
    append_be32(out, value);
    return out;
}
}  // namespace

Bytes set_chunk_size_body(std::uint32_t chunk_size) { return u32_body(chunk_size); }

Bytes window_ack_size_body(std::uint32_t window) { return u32_body(window); }

Bytes set_peer_bandwidth_body(std::uint32_t window, std::uint8_t limit_type) {
    Bytes out = u32_body(window);
    out.push_back(limit_type);
    return out;
}

Bytes user_control_body(std::uint16_t event_type, std::uint32_t event_data) {
    Bytes out;
    append_be16(out, event_type);
    append_be32(out, event_data);
    return out;
}

Bytes control_message(std::uint8_t msg_type, ByteView body, std::uint32_t stream_id) {
    return FramedMessage({.csid = 2, .type = msg_type, .stream_id = stream_id}, body, kUnsplit).to_bytes();
}

std::optional<std::uint32_t> read_u32_body(ByteView body, bool exact) {
    if (exact && body.size() != 4)
        throw WireError("control message body must be 4 bytes, got " + std::to_string(body.size()));
    if (body.size() < 4) return std::nullopt;
    return get_be32(body.data());
}

ChunkSizeChange received_chunk_size(ByteView body, std::uint32_t current, const ChunkReadPolicy& policy) {
    const std::optional<std::uint32_t> value = read_u32_body(body, policy.control_body_exact);
    // A body too short under the lenient policy keeps the current size; applied = false tells this
    // apart from a peer repeating that size.
    if (!value) return {current, false};
    // Zero has to be stopped here, because ChunkDemuxer throws on a chunk size of 0 when it
    // reaches the next chunk.
    if (!is_valid_chunk_size(*value)) {
        logging::get("rtmp_server")
            ->warn("Ignoring Set Chunk Size {}: outside 1..2147483647, keeping {}", *value, current);
        return {current, false};
    }
    return {*value, true};
}

}  // namespace tarvolin::wire
