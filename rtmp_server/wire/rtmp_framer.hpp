#pragma once
// Turns one message into chunks without copying its payload: a format 0
// header, then the payload cut at the chunk size, each further piece behind
// the same format 3 header (plus the extended timestamp when the message
// uses one). A sender hands the socket the views for_each_buffer() gives:
//
//   FramedMessage msg({.csid = 4, .type = MSG_VIDEO, .stream_id = 1,
//                            .timestamp = ts}, *payload, chunk_size);
//   std::vector<asio::const_buffer> bufs;
//   msg.for_each_buffer([&](ByteView v) { bufs.emplace_back(v.data(), v.size()); });
//   co_await asio::async_write(socket, bufs, ...);   // keep msg and payload alive
//
// The header views point into the FramedMessage itself, the piece views into
// the caller's payload, which it does not own. No threads; building throws
// WireError (below).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "common/bytes.hpp"
#include "rtmp_server/wire/rtmp_chunk_header.hpp"

namespace tarvolin::wire {

// Chunk size that writes a message as one chunk whatever its length.
inline constexpr std::uint32_t kUnsplit = std::numeric_limits<std::uint32_t>::max();

struct OutgoingHeader {
    std::uint32_t csid = 2;
    std::uint8_t type = 0;
    std::uint32_t stream_id = 0;
    // Milliseconds. 16777215 up to 2^32-1 goes into the extended field; a
    // negative value is written as its low 24 bits (FF FF FF, which would
    // announce an extension, becomes FF FF FE). 2^32 or more is refused.
    std::int64_t timestamp = 0;
};

// The 3-byte field and the optional extension for a message timestamp.
struct TimestampEncoding {
    std::uint32_t field = 0;
    bool extended = false;
    std::uint32_t extension = 0;
};
// WireError for a timestamp of 2^32 or more.
TimestampEncoding encode_timestamp(std::int64_t timestamp);

class FramedMessage {
public:
    // WireError, before anything is built, for a payload above 0xFFFFFF bytes,
    // a timestamp of 2^32 or more, a chunk size of 0 or a bad chunk stream id.
    FramedMessage(const OutgoingHeader& header, ByteView payload, std::uint32_t chunk_size);

    ByteView first_header() const { return {first_.data(), first_size_}; }
    ByteView continuation_header() const { return {cont_.data(), cont_size_}; }
    ByteView payload() const { return payload_; }
    std::uint32_t chunk_size() const { return chunk_size_; }

    // Chunks on the wire: 1 for an empty payload (the header alone).
    std::size_t chunk_count() const;
    // Number of views for_each_buffer() hands out.
    std::size_t buffer_count() const;
    // Bytes on the wire, headers included.
    std::size_t wire_size() const;

    // Calls visit(ByteView) for every piece in wire order.
    template <class Visit>
    void for_each_buffer(Visit&& visit) const {
        visit(first_header());
        std::size_t offset = 0;
        while (offset < payload_.size()) {
            if (offset > 0) visit(continuation_header());
            const std::size_t n = std::min<std::size_t>(chunk_size_, payload_.size() - offset);
            visit(payload_.subspan(offset, n));
            offset += n;
        }
    }

    // The whole message as one byte string (tests, small control messages).
    Bytes to_bytes() const;

private:
    std::array<Byte, kMaxChunkHeaderSize> first_{};
    std::array<Byte, kMaxBasicHeaderSize + kExtendedTimestampSize> cont_{};
    std::size_t first_size_ = 0;
    std::size_t cont_size_ = 0;
    ByteView payload_;
    std::uint32_t chunk_size_ = 0;
};

}  // namespace tarvolin::wire
