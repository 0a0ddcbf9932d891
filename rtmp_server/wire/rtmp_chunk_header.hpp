#pragma once
// Chunk headers: the basic header (format + chunk stream id, 1 to 3 bytes),
// the message header of formats 0 to 3 (11, 7, 3 or 0 bytes) and the 4-byte
// extended timestamp. Decoding goes in exact-length steps, so a coroutine
// reader can read precisely what each step needs:
//
//   Byte b0 = read(1);               n = basic_header_size(b0)      // 1..3
//   BasicHeader bh = decode_basic_header(b0 + read(n - 1))
//   RawMessageHeader raw = decode_message_header(bh.fmt, read(message_header_size(bh.fmt)))
//   k = extended_timestamp_size(raw, stream.previous(), policy)      // 0 or 4
//   ext = k ? decode_extended_timestamp(read(4)) : nullopt
//   auto header = stream.apply_header(raw, ext, policy)             // rtmp_chunk_stream.hpp
//
// Plain values and pure functions, no threads; WireError for bytes too short
// or fields out of range.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "rtmp_server/wire/rtmp_side.hpp"

namespace tarvolin::wire {

inline constexpr std::uint32_t kMinChunkStreamId = 2;
inline constexpr std::uint32_t kMaxChunkStreamId = 65599;
inline constexpr std::size_t kMaxBasicHeaderSize = 3;
inline constexpr std::size_t kExtendedTimestampSize = 4;
inline constexpr std::size_t kMaxChunkHeaderSize = kMaxBasicHeaderSize + 11 + kExtendedTimestampSize;

struct BasicHeader {
    std::uint8_t fmt = 0;     // 0..3
    std::uint32_t csid = 0;   // 2..65599
};

// 1, 2 or 3: the size of the basic header that starts with `first`.
std::size_t basic_header_size(Byte first);
// Decodes a basic header; `bytes` holds at least basic_header_size(bytes[0])
// bytes (WireError otherwise).
BasicHeader decode_basic_header(ByteView bytes);
// Bytes the shortest basic header for `csid` takes.
std::size_t encoded_basic_header_size(std::uint32_t csid);
// Writes the shortest basic header; returns its size. WireError for a format
// above 3 or a chunk stream id outside 2..65599.
std::size_t encode_basic_header(std::uint8_t fmt, std::uint32_t csid, std::span<Byte> out);

// 11, 7, 3, 0 for formats 0..3.
constexpr std::size_t message_header_size(std::uint8_t fmt) {
    constexpr std::size_t sizes[4] = {11, 7, 3, 0};
    return sizes[fmt & 3];
}

// The message header fields as they stand in the bytes.
struct RawMessageHeader {
    std::uint8_t fmt = 0;
    std::uint32_t timestamp_field = 0;  // absolute (format 0) or delta (1, 2); 0xFFFFFF: extension follows
    std::uint32_t length = 0;           // formats 0, 1
    std::uint8_t type = 0;              // formats 0, 1
    std::uint32_t stream_id = 0;        // format 0 (little-endian on the wire)
};

// The header record of one chunk after resolving it against the chunk
// stream's previous header.
struct MessageHeader {
    std::uint64_t timestamp = 0;   // ms; sums never wrap at 2^32
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    std::uint32_t stream_id = 0;
    // What a format 3 chunk that starts a new message adds to the timestamp:
    // the last delta, or the absolute timestamp after a format 0 header.
    std::uint64_t delta = 0;
    bool extended = false;         // the header carried an extended timestamp
};

// Decodes the message header of format `fmt`; `bytes` holds at least
// message_header_size(fmt) bytes (WireError otherwise).
RawMessageHeader decode_message_header(std::uint8_t fmt, ByteView bytes);

// 4 when an extended timestamp follows this message header, else 0. For
// format 3 that depends on the chunk stream's previous header (nullptr when
// it has none) and on the side's policy.
std::size_t extended_timestamp_size(const RawMessageHeader& raw, const MessageHeader* previous,
                                    const ChunkReadPolicy& policy);

// The 4-byte big-endian field (WireError when shorter).
std::uint32_t decode_extended_timestamp(ByteView bytes);

// A chunk header to write.
struct ChunkHeaderFields {
    std::uint8_t fmt = 0;
    std::uint32_t csid = 2;
    // Absolute (format 0) or delta (formats 1, 2); 16777215 or more goes into
    // the extension. Format 3 writes it only when `repeat_extended` is set.
    std::uint32_t timestamp = 0;
    std::uint32_t length = 0;      // formats 0, 1; at most 0xFFFFFF
    std::uint8_t type = 0;         // formats 0, 1
    std::uint32_t stream_id = 0;   // format 0
    bool repeat_extended = false;  // format 3 after a header that used the extension
};

// Writes the header; returns its size (at most kMaxChunkHeaderSize). WireError
// for an invalid format, chunk stream id or a length above 0xFFFFFF.
std::size_t encode_chunk_header(const ChunkHeaderFields& fields, std::span<Byte> out);

}  // namespace tarvolin::wire
