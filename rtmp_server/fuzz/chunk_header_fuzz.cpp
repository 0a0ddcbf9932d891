// Feeds arbitrary bytes to the chunk-stream decoders of both sides.
// Checks, besides memory safety: the push demuxer gives the same messages
// however the input is split, and the same as a reader that takes exact
// lengths step by step (the way the socket readers use the header API);
// and every chunk header written decodes back to its fields.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "common/logging.hpp"
#include "rtmp_server/wire/rtmp_chunk_stream.hpp"
#include "rtmp_server/wire/rtmp_constants.hpp"
#include "rtmp_server/wire/rtmp_control.hpp"
#include "rtmp_server/wire/wire_error.hpp"

using namespace tarvolin;
using namespace tarvolin::wire;

namespace {

// One completed message as either decoder reports it. Equality covers all five fields, so
// comparing two vectors also checks the number and order of the messages.
struct Seen {
    std::uint32_t csid;
    std::uint64_t timestamp;
    std::uint8_t type;
    std::uint32_t stream_id;
    Bytes body;
    bool operator==(const Seen&) const = default;
};

// Applies a Set Chunk Size the way both sides do; false ends the run (an
// ingest body of the wrong length is an error the reader logs and skips).
void apply_control(const Seen& m, std::uint32_t& chunk_size, const ChunkReadPolicy& policy) {
    if (m.type != RtmpConstants::MSG_SET_CHUNK_SIZE) return;
    try {
        // A throw leaves before the assignment, so the size in force stays as it was and the run
        // goes on.
        chunk_size = received_chunk_size(m.body, chunk_size, policy).size;
    } catch (const WireError&) {
    }
}

// Collects the messages the push demuxer yields when input arrives in pieces of step bytes. The
// step must be at least 1, or the loop would never advance.
std::vector<Seen> run_demuxer(Side side, ByteView input, std::size_t step) {
    const ChunkReadPolicy policy = ChunkReadPolicy::for_side(side);
    ChunkDemuxer demuxer(side);
    std::uint32_t chunk_size = demuxer.chunk_size();
    std::vector<Seen> out;
    Bytes pending;
    std::size_t fed = 0;
    while (fed < input.size()) {
        const std::size_t n = std::min(step, input.size() - fed);
        pending.insert(pending.end(), input.begin() + fed, input.begin() + fed + n);
        fed += n;
        // One piece can complete several messages, so the demuxer is called until it returns none
        // before more input is added.
        for (;;) {
            std::size_t used = 0;
            auto m = demuxer.next_message(pending, used);
            // Consumed bytes are dropped even when no message came back; keeping them would feed
            // them to the demuxer twice.
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
            if (!m) break;
            out.push_back({m->csid, m->header.timestamp, m->header.type, m->header.stream_id, std::move(m->body)});
            apply_control(out.back(), chunk_size, policy);
            // Must precede the next next_message call, because the chunks after a Set Chunk Size
            // are cut to the new size.
            demuxer.set_chunk_size(chunk_size);
        }
    }
    return out;
}

// Decodes the same input by asking for each header part and payload piece by its exact length. A
// part that is cut short ends the run, and only messages completed before it are returned.
std::vector<Seen> run_exact_reader(Side side, ByteView input) {
    const ChunkReadPolicy policy = ChunkReadPolicy::for_side(side);
    std::map<std::uint32_t, ChunkStream> streams;
    std::uint32_t chunk_size = kInitialChunkSize;
    std::vector<Seen> out;
    std::size_t pos = 0;
    auto read = [&](std::size_t n, ByteView& got) {
        // Comparing with what is left, rather than adding n to pos, cannot overflow. A failed read
        // takes nothing.
        if (input.size() - pos < n) return false;
        got = input.subspan(pos, n);
        pos += n;
        return true;
    };
    ByteView b;
    while (read(1, b)) {
        Byte basic[3] = {b[0], 0, 0};
        const std::size_t basic_size = basic_header_size(b[0]);
        // For a one-byte basic header this reads zero bytes, which succeeds even at the end of the
        // input.
        if (!read(basic_size - 1, b)) break;
        std::copy(b.begin(), b.end(), basic + 1);
        const BasicHeader bh = decode_basic_header(ByteView(basic, basic_size));
        if (!read(message_header_size(bh.fmt), b)) break;
        const RawMessageHeader raw = decode_message_header(bh.fmt, b);
        ChunkStream& stream = streams[bh.csid];
        std::optional<std::uint32_t> ext;
        // The previous header of this chunk stream is needed because a format 3 chunk has no
        // timestamp field of its own to announce an extended timestamp.
        if (extended_timestamp_size(raw, stream.previous(), policy) > 0) {
            if (!read(kExtendedTimestampSize, b)) break;
            ext = decode_extended_timestamp(b);
        }
        const auto header = stream.apply_header(raw, ext, policy);
        if (!header) continue;
        if (chunk_size == 0) std::abort();  // refused before it could be applied
        if (!read(stream.piece_size(chunk_size), b)) break;
        if (auto body = stream.append_piece(b)) {
            out.push_back({bh.csid, header->timestamp, header->type, header->stream_id, std::move(*body)});
            apply_control(out.back(), chunk_size, policy);
        }
    }
    return out;
}

// Builds header fields from 16 seed bytes, encodes them and checks that decoding returns those the
// format carries.
void check_header_round_trip(ByteView seed) {
    if (seed.size() < 16) return;
    ChunkHeaderFields f;
    f.fmt = seed[0] & 3;
    // Only the offset is reduced by the modulus, not the minimum. Seed bytes 5 and 1 give 5 | 256
    // = 261, so the id is the minimum plus 261.
    f.csid = kMinChunkStreamId + (seed[1] | (seed[2] << 8)) % (kMaxChunkStreamId - 1);
    // The top byte is widened to unsigned first, since shifting a promoted int by 24 could reach
    // its sign bit. Bytes 1, 0, 0, 2 give 16777218, too large for the 24-bit field, so the
    // extended timestamp gets exercised.
    f.timestamp = (std::uint32_t{seed[3]} << 24) | (seed[4] << 16) | (seed[5] << 8) | seed[6];
    f.length = ((seed[7] << 16) | (seed[8] << 8) | seed[9]) & kMaxMessageLength;
    f.type = seed[10];
    f.stream_id = (std::uint32_t{seed[11]} << 24) | (seed[12] << 16) | (seed[13] << 8) | seed[14];
    f.repeat_extended = seed[15] & 1;
    Byte out[kMaxChunkHeaderSize];
    const std::size_t n = encode_chunk_header(f, out);
    const BasicHeader bh = decode_basic_header(ByteView(out, n));
    const std::size_t at = basic_header_size(out[0]);
    const RawMessageHeader raw = decode_message_header(bh.fmt, ByteView(out + at, n - at));
    // Stands in for the chunk before, from which a format 3 header learns whether an extended
    // timestamp is repeated.
    const MessageHeader prev{.extended = f.repeat_extended};
    const std::size_t ext = extended_timestamp_size(raw, &prev, ChunkReadPolicy::for_side(Side::ingest));
    // The three parts must add up to the bytes written: format 0 with a one-byte basic header and
    // an extended timestamp takes 1 + 11 + 4 = 16.
    if (bh.fmt != f.fmt || bh.csid != f.csid || at + message_header_size(f.fmt) + ext != n) std::abort();
    if (f.fmt <= 1 && (raw.length != f.length || raw.type != f.type)) std::abort();
    if (f.fmt == 0 && raw.stream_id != f.stream_id) std::abort();
    if (ext > 0 && decode_extended_timestamp(ByteView(out + n - 4, 4)) != f.timestamp) std::abort();
    // Format 3 has no timestamp field to compare. In the others, a value without an extension must
    // fit the field unchanged.
    if (f.fmt < 3 && ext == 0 && raw.timestamp_field != f.timestamp) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    logging::disable_all();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const Side side = (data[0] & 1) ? Side::relay : Side::ingest;
    // Gives steps from 1 to 23: a byte of 50 leaves 4 after the modulus, so the step is 5.
    const std::size_t step = data[1] % 23 + 1;
    const ByteView input(data + 2, size - 2);
    check_header_round_trip(input);
    try {
        const std::vector<Seen> whole = run_demuxer(side, input, input.size() + 1);
        if (run_demuxer(side, input, step) != whole) std::abort();
        if (run_exact_reader(side, input) != whole) std::abort();
    } catch (const WireError&) {
        // Only a read chunk size of 0 is refused, and it is never applied.
        std::abort();
    }
    return 0;
}
