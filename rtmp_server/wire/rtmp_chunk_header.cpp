#include "rtmp_server/wire/rtmp_chunk_header.hpp"

#include <string>

#include "rtmp_server/wire/byte_order.hpp"
#include "rtmp_server/wire/rtmp_constants.hpp"
#include "rtmp_server/wire/wire_error.hpp"

namespace tarvolin::wire {
namespace {

void require(ByteView bytes, std::size_t n, const char* what) {
    if (bytes.size() < n)
        throw WireError(std::string(what) + " needs " + std::to_string(n) + " bytes, got " +
                        std::to_string(bytes.size()));
}

void require_room(std::span<Byte> out, std::size_t n) {
    if (out.size() < n) throw WireError("chunk header buffer too small");
}

}  // namespace

// The low six bits hold the chunk stream id itself only from 2 up; 0 and 1 announce one or two
// further bytes.
std::size_t basic_header_size(Byte first) {
    switch (first & 0x3F) {
        case 0: return 2;
        case 1: return 3;
        default: return 1;
    }
}

BasicHeader decode_basic_header(ByteView bytes) {
    // Checked twice because the first byte must be present before it can tell the full size.
    require(bytes, 1, "basic header");
    const std::size_t n = basic_header_size(bytes[0]);
    require(bytes, n, "basic header");
    BasicHeader h;
    h.fmt = static_cast<std::uint8_t>(bytes[0] >> 6);
    switch (n) {
        case 2: h.csid = 64u + bytes[1]; break;
        // The low byte comes first: 01 00 01 gives 64 + 0 + 256 = 320, and 01 FF FF gives the
        // maximum, 65599.
        case 3: h.csid = 64u + bytes[1] + 256u * bytes[2]; break;
        default: h.csid = bytes[0] & 0x3Fu; break;
    }
    return h;
}

std::size_t encoded_basic_header_size(std::uint32_t csid) {
    if (csid < kMinChunkStreamId || csid > kMaxChunkStreamId)
        throw WireError("chunk stream id " + std::to_string(csid) + " outside 2..65599");
    if (csid <= 63) return 1;
    // One extra byte reaches 64 + 255 = 319; larger ids need two.
    return csid <= 319 ? 2 : 3;
}

std::size_t encode_basic_header(std::uint8_t fmt, std::uint32_t csid, std::span<Byte> out) {
    if (fmt > 3) throw WireError("chunk format " + std::to_string(fmt) + " outside 0..3");
    const std::size_t n = encoded_basic_header_size(csid);
    require_room(out, n);
    const Byte top = static_cast<Byte>(fmt << 6);
    if (n == 1) {
        out[0] = static_cast<Byte>(top | csid);
    } else if (n == 2) {
        out[0] = top;
        out[1] = static_cast<Byte>(csid - 64);
    } else {
        // For id 400 in format 0, 400 - 64 = 336 = 0x150, so the bytes are 01 50 01.
        out[0] = static_cast<Byte>(top | 1);
        out[1] = static_cast<Byte>((csid - 64) & 0xFF);
        out[2] = static_cast<Byte>((csid - 64) >> 8);
    }
    return n;
}

RawMessageHeader decode_message_header(std::uint8_t fmt, ByteView bytes) {
    // Needed ahead of message_header_size, which masks its argument and would treat 4 as format 0.
    if (fmt > 3) throw WireError("chunk format " + std::to_string(fmt) + " outside 0..3");
    require(bytes, message_header_size(fmt), "message header");
    RawMessageHeader h;
    h.fmt = fmt;
    // Format 3 has no bytes of its own; the zeros left in the record mean "not present", not real
    // values.
    if (fmt == 3) return h;
    const Byte* p = bytes.data();
    h.timestamp_field = get_be24(p);
    if (fmt <= 1) {
        // Layout: timestamp in bytes 0 to 2, length in 3 to 5, type in 6, stream id in 7 to 10.
        // Each lower format number extends the next one.
        h.length = get_be24(p + 3);
        h.type = p[6];
    }
    if (fmt == 0) h.stream_id = get_le32(p + 7);
    return h;
}

std::size_t extended_timestamp_size(const RawMessageHeader& raw, const MessageHeader* previous,
                                    const ChunkReadPolicy& policy) {
    if (raw.fmt == 3) {
        // Format 3 has no timestamp field that could hold the marker, so only the previous header
        // can tell; with no previous header the answer is 0.
        const bool repeated = previous && previous->extended && policy.format3_repeats_extended_timestamp;
        return repeated ? kExtendedTimestampSize : 0;
    }
    return raw.timestamp_field == kExtendedTimestampMarker ? kExtendedTimestampSize : 0;
}

std::uint32_t decode_extended_timestamp(ByteView bytes) {
    require(bytes, kExtendedTimestampSize, "extended timestamp");
    return get_be32(bytes.data());
}

std::size_t encode_chunk_header(const ChunkHeaderFields& f, std::span<Byte> out) {
    std::size_t n = encode_basic_header(f.fmt, f.csid, out);
    // A timestamp equal to the marker must use the extension too, or a reader would expect four
    // bytes that never come. 16777214 is the largest value written directly.
    const bool extended = f.fmt == 3 ? f.repeat_extended : f.timestamp >= kExtendedTimestampMarker;
    // Format 0 on id 3 with timestamp 16777215 takes 1 + 11 + 4 = 16 bytes.
    const std::size_t size = n + message_header_size(f.fmt) + (extended ? kExtendedTimestampSize : 0);
    require_room(out, size);
    // Checked because put_be24 would cut a longer length; formats 2 and 3 do not write it.
    if (f.fmt <= 1 && f.length > kMaxMessageLength)
        throw WireError("message length " + std::to_string(f.length) + " above 16777215");
    Byte* p = out.data() + n;
    if (f.fmt != 3) put_be24(p, extended ? kExtendedTimestampMarker : f.timestamp);
    if (f.fmt <= 1) {
        put_be24(p + 3, f.length);
        p[6] = f.type;
    }
    if (f.fmt == 0) put_le32(p + 7, f.stream_id);
    n += message_header_size(f.fmt);
    // The extension carries the whole timestamp, not the part above the marker.
    if (extended) put_be32(out.data() + n, f.timestamp);
    return size;
}

}  // namespace tarvolin::wire
