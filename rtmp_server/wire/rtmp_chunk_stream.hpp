#pragma once
// Reassembly state of one chunk stream, and a push demuxer built on it.
//
// ChunkStream holds the stream's previous header and the message in
// progress. Per chunk: apply_header() resolves the header (recording it),
// then the payload piece of piece_size(chunk_size) bytes is appended, and
// finish_piece() hands back the body once the message is complete.
// ChunkDemuxer runs that loop over bytes already in memory (fuzzing,
// benchmarks, tests, or a reader that buffers the socket itself).
//
// Each object owns its message buffers and serves one reader on one thread.
// The demuxer throws WireError (below); ChunkStream throws nothing.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "rtmp_server/wire/rtmp_chunk_header.hpp"
#include "rtmp_server/wire/rtmp_constants.hpp"
#include "rtmp_server/wire/rtmp_side.hpp"

namespace tarvolin::wire {

class ChunkStream {
public:
    // Resolves this chunk's header against the previous one and records it
    // as the new previous header. Formats 1 and 2 without a previous header
    // start from the all-zero record. A format 3 chunk that starts a new
    // message adds the previous delta; one that continues a message keeps the
    // timestamp. Returns nullopt, recording nothing, for a format 3 chunk on a
    // stream that has no previous header (the chunk carries no payload then).
    std::optional<MessageHeader> apply_header(const RawMessageHeader& raw,
                                              std::optional<std::uint32_t> extended,
                                              const ChunkReadPolicy& policy);

    // Payload bytes of the current chunk: the smaller of what is missing and
    // the chunk size. Valid after apply_header returned a header.
    std::uint32_t piece_size(std::uint32_t chunk_size) const;

    // Room for the current chunk's payload at the end of the message buffer;
    // the caller fills all of it, then calls finish_piece().
    std::span<Byte> prepare_piece(std::uint32_t chunk_size);
    // The same room in parts, so that memory follows the bytes that arrive
    // rather than the length a header announces: begin_piece(), then
    // extend_piece() until piece_left() is 0, filling each part, then
    // finish_piece().
    void begin_piece(std::uint32_t chunk_size);
    std::span<Byte> extend_piece(std::size_t n);
    std::size_t piece_left() const { return piece_ - (buffer_.size() - piece_start_); }
    // Appends bytes already in memory to the current piece (at most
    // piece_left() of them), copied once with no zero-fill. `arrived` counts
    // the bytes in memory from `bytes` on: the buffer then grows once to what
    // is there (never past the message's length), not chunk by chunk.
    std::size_t append_arrived(ByteView bytes, std::size_t arrived);
    // The whole body when the current chunk completed the message.
    std::optional<Bytes> finish_piece();
    // prepare_piece + copy + finish_piece.
    std::optional<Bytes> append_piece(ByteView piece);

    // Drops the message in progress (an Abort message); the previous header stays.
    void abort_message();

    // Counts the current chunk's payload (piece_size bytes, read by the caller
    // and not kept) as received, for messages a reader does not hold; true
    // when it completed the message.
    bool skip_piece(std::uint32_t chunk_size);

    const MessageHeader* previous() const { return previous_ ? &*previous_ : nullptr; }
    bool in_progress() const { return remaining_ > 0; }
    std::uint32_t remaining() const { return remaining_; }
    std::size_t buffered() const { return buffer_.size(); }
    // Memory the message in progress holds (its buffer's capacity).
    std::size_t reserved() const { return buffer_.capacity(); }

private:
    // Capacity for `needed` bytes of the message in progress.
    void reserve_for(std::size_t needed);

    std::optional<MessageHeader> previous_;
    Bytes buffer_;
    std::uint32_t remaining_ = 0;
    std::uint32_t piece_ = 0;
    std::size_t piece_start_ = 0;  // buffer size when the current piece began
    bool open_ = false;  // a message was started by the last header
};

// One complete message.
struct ChunkMessage {
    std::uint32_t csid = 0;
    MessageHeader header;  // of the message's last chunk
    Bytes body;
};

// Splits bytes already in memory into messages (pull style: one message per
// call, so the caller can apply a Set Chunk Size before the next chunk is
// read). Header state lives per chunk stream; a partial payload piece is kept
// inside, a partial chunk header is left to the caller.
class ChunkDemuxer {
public:
    explicit ChunkDemuxer(Side side, std::uint32_t chunk_size = kInitialChunkSize);

    // Reads chunks from the front of `input` until a message completes (it is
    // returned) or the input runs out (nullopt). `consumed` receives the bytes
    // used: all of them, except an incomplete chunk header at the end, which
    // the caller hands back with more bytes. A format 3 chunk on a chunk
    // stream without a previous header is consumed alone (its basic header)
    // and counted in skipped_chunks(). WireError when the chunk size is 0.
    std::optional<ChunkMessage> next_message(ByteView input, std::size_t& consumed);

    void set_chunk_size(std::uint32_t size) { chunk_size_ = size; }
    std::uint32_t chunk_size() const { return chunk_size_; }
    std::uint64_t chunk_count() const { return chunk_count_; }
    std::uint64_t skipped_chunks() const { return skipped_chunks_; }
    std::size_t stream_count() const { return streams_.size(); }
    const ChunkStream* stream(std::uint32_t csid) const;

private:
    ChunkReadPolicy policy_;
    std::uint32_t chunk_size_;
    std::map<std::uint32_t, ChunkStream> streams_;
    std::uint64_t chunk_count_ = 0;
    std::uint64_t skipped_chunks_ = 0;
    // The chunk whose payload is being copied in.
    ChunkStream* current_ = nullptr;
    std::uint32_t current_csid_ = 0;
    MessageHeader current_header_;
    std::span<Byte> piece_;
    std::size_t piece_filled_ = 0;
};

}  // namespace tarvolin::wire
