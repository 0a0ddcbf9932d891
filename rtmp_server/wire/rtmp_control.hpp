#pragma once
// Protocol-control and user-control message bodies, to write and to read.
// Pure functions and values, no threads; the readers throw WireError where
// the side's policy is exact (below).

#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "rtmp_server/wire/rtmp_constants.hpp"
#include "rtmp_server/wire/rtmp_side.hpp"

namespace tarvolin::wire {

Bytes set_chunk_size_body(std::uint32_t chunk_size);                  // 4 bytes
Bytes window_ack_size_body(std::uint32_t window);                     // 4 bytes
Bytes set_peer_bandwidth_body(std::uint32_t window,
                              std::uint8_t limit_type = kPeerBandwidthDynamic);  // 5 bytes
Bytes user_control_body(std::uint16_t event_type, std::uint32_t event_data);    // 6 bytes

// A whole message as the ingest side and the relay's control writer send it:
// format 0 on chunk stream 2, timestamp 0, one chunk whatever its length.
Bytes control_message(std::uint8_t msg_type, ByteView body, std::uint32_t stream_id = 0);

// The 32-bit value of a Set Chunk Size, Window Acknowledgement Size or Set
// Peer Bandwidth body. Under an exact policy a body that is not exactly 4
// bytes throws WireError; otherwise a body shorter than 4 bytes gives
// nullopt and bytes after the fourth are ignored. Set Peer Bandwidth always
// reads its first 4 bytes: pass exact = false.
std::optional<std::uint32_t> read_u32_body(ByteView body, bool exact);

// 1..0x7FFFFFFF.
constexpr bool is_valid_chunk_size(std::uint64_t size) { return size >= 1 && size <= kMaxChunkSize; }

struct ChunkSizeChange {
    std::uint32_t size = 0;  // the chunk size in force afterwards
    bool applied = false;    // the body's value was taken
};

// The read chunk size after a received Set Chunk Size. A value outside
// 1..0x7FFFFFFF is not applied: a warning goes to the rtmp_server log and
// `current` stays. Body length rules as read_u32_body under the side's
// policy (an ingest body of the wrong length throws WireError).
ChunkSizeChange received_chunk_size(ByteView body, std::uint32_t current, const ChunkReadPolicy& policy);

}  // namespace tarvolin::wire
