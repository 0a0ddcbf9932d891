#include "rtmp_server/relay/relay_chunk_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "rtmp_server/wire/rtmp_constants.hpp"
#include "rtmp_server/wire/wire_error.hpp"

namespace tarvolin::relay {

RelayChunkReader::RelayChunkReader()
    // A format 3 chunk after an extended-timestamp header repeats the field,
    // as every RTMP peer writes it; a new format 0 or 1 header while a message
    // is incomplete starts over.
    : policy_{.format3_repeats_extended_timestamp = true,
              .new_header_restarts_message = true,
              .control_body_exact = false},
      chunk_size_(wire::kInitialChunkSize) {}

bool RelayChunkReader::is_kept_type(std::uint8_t type) {
    switch (type) {
        case wire::RtmpConstants::MSG_SET_CHUNK_SIZE:
        case wire::RtmpConstants::MSG_USER_CONTROL:
        case wire::RtmpConstants::MSG_WINDOW_ACK_SIZE:
        case wire::RtmpConstants::MSG_SET_PEER_BW:
        case wire::RtmpConstants::MSG_COMMAND_AMF0:
            return true;
        default:
            return false;
    }
}

// Progress stays in have_ when the input runs out. With need_ 11, have_ 4 and 3 bytes left, it
// copies 3, leaves have_ at 7 and returns false; the next feed goes on from there.
bool RelayChunkReader::gather(ByteView input, std::size_t& pos) {
    const std::size_t n = std::min(need_ - have_, input.size() - pos);
    std::memcpy(scratch_ + have_, input.data() + pos, n);
    have_ += n;
    pos += n;
    return have_ == need_;
}

void RelayChunkReader::start_header() {
    basic_ = wire::decode_basic_header({scratch_, have_});
    have_ = 0;
    need_ = wire::message_header_size(basic_.fmt);
    stage_ = Stage::header;
}

void RelayChunkReader::header_complete(const Handler& on_message) {
    raw_ = wire::decode_message_header(basic_.fmt, {scratch_, have_});
    const Stream* known = nullptr;
    if (auto it = streams_.find(basic_.csid); it != streams_.end()) known = &it->second;
    need_ = wire::extended_timestamp_size(raw_, known ? known->chunks.previous() : nullptr, policy_);
    have_ = 0;
    if (need_ == 0) {
        start_chunk(std::nullopt, on_message);
    } else {
        stage_ = Stage::extended;
    }
}

void RelayChunkReader::uncount(Stream& stream) {
    if (stream.counted) {
        stream.counted = false;
        --partial_held_;
    }
}

void RelayChunkReader::start_chunk(std::optional<std::uint32_t> extended, const Handler& on_message) {
    Stream& stream = streams_[basic_.csid];
    const bool starts = !stream.chunks.in_progress() || basic_.fmt <= 1;
    const auto header = stream.chunks.apply_header(raw_, extended, policy_);
    have_ = 0;
    if (!header) {  // format 3 with nothing before it: no payload follows
        stage_ = Stage::basic;
        return;
    }
    if (starts) {
        stream.dropping = !is_kept_type(header->type) || header->length > kMaxHeldMessage;
        if (stream.dropping) {
            uncount(stream);
            ++dropped_messages_;
        } else if (header->length > 0 && !stream.counted) {
            if (partial_held_ >= kMaxPartialStreams)
                throw wire::WireError("too many chunk streams with partial messages");
            stream.counted = true;
            ++partial_held_;
        }
    }
    if (chunk_size_ == 0) throw wire::WireError("read chunk size is 0");
    current_ = &stream;
    current_header_ = *header;
    piece_size_ = stream.chunks.piece_size(chunk_size_);
    piece_filled_ = 0;
    if (!stream.dropping) room_ = stream.chunks.prepare_piece(chunk_size_);
    stage_ = Stage::payload;
    if (piece_size_ == 0) finish_chunk(on_message);
}

void RelayChunkReader::finish_chunk(const Handler& on_message) {
    Stream& stream = *std::exchange(current_, nullptr);
    // Set before the handler runs, so it finds the reader between chunks and may change the chunk
    // size.
    stage_ = Stage::basic;
    if (stream.dropping) {
        stream.chunks.skip_piece(chunk_size_);
        return;
    }
    auto body = stream.chunks.finish_piece();
    // More chunks are to come, so the stream keeps its place in the count.
    if (!body) return;
    uncount(stream);
    on_message(Message{basic_.csid, current_header_.type, current_header_.stream_id, std::move(*body)});
}

void RelayChunkReader::feed(ByteView input, const Handler& on_message) {
    std::size_t pos = 0;
    while (pos < input.size()) {
        switch (stage_) {
            case Stage::basic:
                scratch_[0] = input[pos++];
                have_ = 1;
                need_ = wire::basic_header_size(scratch_[0]);
                if (need_ > 1) {
                    stage_ = Stage::basic_rest;
                    break;
                }
                start_header();
                if (need_ == 0) header_complete(on_message);
                break;
            case Stage::basic_rest:
                if (!gather(input, pos)) break;
                start_header();
                if (need_ == 0) header_complete(on_message);
                break;
            case Stage::header:
                if (gather(input, pos)) header_complete(on_message);
                break;
            case Stage::extended:
                if (!gather(input, pos)) break;
                start_chunk(wire::decode_extended_timestamp({scratch_, have_}), on_message);
                break;
            case Stage::payload: {
                const std::size_t n = std::min(piece_size_ - piece_filled_, input.size() - pos);
                if (!current_->dropping) std::memcpy(room_.data() + piece_filled_, input.data() + pos, n);
                piece_filled_ += n;
                pos += n;
                if (piece_filled_ == piece_size_) finish_chunk(on_message);
                break;
            }
        }
    }
}

}  // namespace tarvolin::relay
