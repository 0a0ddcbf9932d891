#include "rtmp_server/wire/rtmp_chunk_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "rtmp_server/wire/wire_error.hpp"

namespace tarvolin::wire {

std::optional<MessageHeader> ChunkStream::apply_header(const RawMessageHeader& raw,
                                                       std::optional<std::uint32_t> extended,
                                                       const ChunkReadPolicy& policy) {
    if (raw.fmt == 3 && !previous_) return std::nullopt;
    MessageHeader h = previous_.value_or(MessageHeader{});
    const bool starts = remaining_ == 0 || (policy.new_header_restarts_message && raw.fmt <= 1);
    const std::uint64_t field = extended.value_or(raw.timestamp_field);
    switch (raw.fmt) {
        case 0:
            h.timestamp = field;
            // The absolute timestamp doubles as the delta, so a format 3 chunk that starts the
            // next message adds it again: 1000 here gives 2000 there.
            h.delta = field;
            h.length = raw.length;
            h.type = raw.type;
            h.stream_id = raw.stream_id;
            h.extended = raw.timestamp_field == kExtendedTimestampMarker;
            break;
        case 1:
        case 2:
            h.timestamp += field;
            h.delta = field;
            if (raw.fmt == 1) {
                h.length = raw.length;
                h.type = raw.type;
            }
            h.extended = raw.timestamp_field == kExtendedTimestampMarker;
            break;
        default:
            // A new message in format 3 repeats the last delta; a continuation
            // chunk belongs to the message and keeps its timestamp.
            if (remaining_ == 0) h.timestamp += h.delta;
            break;
    }
    previous_ = h;
    if (starts) {
        // A dropped unfinished message gives its memory back.
        if (remaining_ > 0) buffer_ = Bytes{};
        buffer_.clear();
        remaining_ = h.length;
    }
    piece_ = 0;
    // Kept apart from remaining_ because a message of length 0 has nothing missing yet must still
    // be delivered. finish_piece() and skip_piece() clear it, so one header is counted once.
    open_ = true;
    return h;
}

void ChunkStream::abort_message() {
    buffer_ = Bytes{};
    remaining_ = 0;
    piece_ = 0;
    open_ = false;
}

bool ChunkStream::skip_piece(std::uint32_t chunk_size) {
    if (!open_) return false;
    // With 300 bytes missing and a chunk size of 128, three chunks leave 172, 44 and 0, and the
    // last returns true. Bytes gathered earlier are dropped too, so a message once skipped has to
    // be skipped to its end.
    remaining_ -= piece_size(chunk_size);
    buffer_ = Bytes{};
    piece_ = 0;
    open_ = false;
    return remaining_ == 0;
}

std::uint32_t ChunkStream::piece_size(std::uint32_t chunk_size) const {
    return std::min(remaining_, chunk_size);
}

std::span<Byte> ChunkStream::prepare_piece(std::uint32_t chunk_size) {
    begin_piece(chunk_size);
    return extend_piece(piece_);
}

void ChunkStream::begin_piece(std::uint32_t chunk_size) {
    piece_ = piece_size(chunk_size);
    piece_start_ = buffer_.size();
}

void ChunkStream::reserve_for(std::size_t needed) {
    if (needed <= buffer_.capacity()) return;
    // Grow geometrically, so a large message arriving read by read is not
    // copied over and over, but never past the message's own length: a
    // finished body keeps no spare capacity while it is held, and capacity
    // stays within twice the bytes actually received.
    const std::size_t length = piece_start_ + remaining_;
    // remaining_ still includes the current piece here, so length is the full message. For 1000
    // bytes in pieces of 128, the requests are 128, 256, 512 and then 1000 rather than 1024.
    buffer_.reserve(std::min(length, std::max(needed, 2 * buffer_.capacity())));
}

std::span<Byte> ChunkStream::extend_piece(std::size_t n) {
    n = std::min(n, piece_left());
    const std::size_t at = buffer_.size();
    reserve_for(at + n);
    buffer_.resize(at + n);
    return {buffer_.data() + at, n};
}

std::size_t ChunkStream::append_arrived(ByteView bytes, std::size_t arrived) {
    const std::size_t n = std::min(bytes.size(), piece_left());
    // arrived may run past this piece into later chunks and their headers; reserve_for() caps the
    // request at the message length. Reserving first also keeps the insert from reallocating.
    reserve_for(buffer_.size() + std::max(arrived, n));
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

std::optional<Bytes> ChunkStream::finish_piece() {
    if (!open_) return std::nullopt;
    open_ = false;
    // Subtracts the whole piece whether or not its bytes were written, so the caller must have
    // filled it first.
    remaining_ -= piece_;
    piece_ = 0;
    if (remaining_ > 0) return std::nullopt;
    Bytes body = std::move(buffer_);
    buffer_ = Bytes{};
    return body;
}

std::optional<Bytes> ChunkStream::append_piece(ByteView piece) {
    const std::span<Byte> room = prepare_piece(static_cast<std::uint32_t>(piece.size()));
    if (!room.empty()) std::memcpy(room.data(), piece.data(), room.size());
    return finish_piece();
}

ChunkDemuxer::ChunkDemuxer(Side side, std::uint32_t chunk_size)
    : policy_(ChunkReadPolicy::for_side(side)), chunk_size_(chunk_size) {}

const ChunkStream* ChunkDemuxer::stream(std::uint32_t csid) const {
    const auto it = streams_.find(csid);
    return it == streams_.end() ? nullptr : &it->second;
}

std::optional<ChunkMessage> ChunkDemuxer::next_message(ByteView input, std::size_t& consumed) {
    std::size_t pos = 0;
    for (;;) {
        // Comes before the check for empty input, so a message of length 0 completes right after
        // its header without waiting for another byte.
        if (current_) {
            const std::size_t n = std::min(piece_.size() - piece_filled_, input.size() - pos);
            if (n > 0) std::memcpy(piece_.data() + piece_filled_, input.data() + pos, n);
            piece_filled_ += n;
            pos += n;
            if (piece_filled_ < piece_.size()) break;
            ChunkStream* stream = std::exchange(current_, nullptr);
            if (std::optional<Bytes> body = stream->finish_piece()) {
                consumed = pos;
                return ChunkMessage{current_csid_, current_header_, std::move(*body)};
            }
            continue;
        }
        const ByteView rest = input.subspan(pos);
        if (rest.empty() || rest.size() < basic_header_size(rest[0])) break;
        if (chunk_size_ == 0) throw WireError("read chunk size is 0");
        const BasicHeader basic = decode_basic_header(rest);
        std::size_t used = basic_header_size(rest[0]);
        const std::size_t header_size = message_header_size(basic.fmt);
        if (rest.size() < used + header_size) break;
        const RawMessageHeader raw = decode_message_header(basic.fmt, rest.subspan(used));
        used += header_size;
        const ChunkStream* known = stream(basic.csid);
        const std::size_t ext_size = extended_timestamp_size(raw, known ? known->previous() : nullptr, policy_);
        if (rest.size() < used + ext_size) break;
        std::optional<std::uint32_t> extended;
        if (ext_size > 0) extended = decode_extended_timestamp(rest.subspan(used));
        used += ext_size;

        // Up to this point pos, the counters and streams_ are unchanged by this chunk, so an
        // incomplete header can be decoded again from its first byte.
        pos += used;
        ++chunk_count_;
        ChunkStream& target = streams_[basic.csid];
        const std::optional<MessageHeader> header = target.apply_header(raw, extended, policy_);
        if (!header) {
            ++skipped_chunks_;
            continue;
        }
        current_ = &target;
        current_csid_ = basic.csid;
        current_header_ = *header;
        // The view stays valid across calls: map nodes do not move when streams are added, and
        // this buffer is left alone until finish_piece(). A later set_chunk_size() affects the
        // next piece, not this one.
        piece_ = target.prepare_piece(chunk_size_);
        piece_filled_ = 0;
    }
    consumed = pos;
    return std::nullopt;
}

}  // namespace tarvolin::wire
