// Bytes the wire layer writes: handshake packets, chunk headers, framed
// messages and control messages.

#include <numeric>

#include <gtest/gtest.h>

#include "rtmp_server/wire/rtmp_chunk_header.hpp"
#include "rtmp_server/wire/rtmp_constants.hpp"
#include "rtmp_server/wire/rtmp_control.hpp"
#include "rtmp_server/wire/rtmp_framer.hpp"
#include "rtmp_server/wire/rtmp_handshake.hpp"
#include "rtmp_server/wire/wire_error.hpp"
#include "support/hex.hpp"

namespace tarvolin::wire {
namespace {

using test::from_hex;
using test::to_hex;
using C = RtmpConstants;

// Values wrap from 255 back to 0, so the pattern repeats every 256 bytes: offset 4096 of a long
// body holds the same value as offset 0. Checks on where a chunk starts therefore also compare
// sizes or pointers.
Bytes counting_bytes(std::size_t n, Byte start = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), start);
    return b;
}

// Copies the parts before returning, so a temporary from from_hex may be passed in the same
// expression.
Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Returns a view into b, which has to outlive it. The caller keeps from + n within b.size(), as
// subspan does not check the range.
ByteView slice(const Bytes& b, std::size_t from, std::size_t n) { return ByteView(b).subspan(from, n); }

// --- handshake -------------------------------------------------------------

TEST(Handshake, IngestPacketsEchoC1WithZeroSecondField) {
    const Bytes s0s1 = make_s0_s1();
    // One version byte followed by the 1536-byte S1.
    ASSERT_EQ(s0s1.size(), 1537u);
    EXPECT_EQ(s0s1[0], 3);
    EXPECT_TRUE(std::all_of(s0s1.begin() + 1, s0s1.end(), [](Byte b) { return b == 0; }));

    // Starting at 7 puts 11, 12, 13, 14 at offsets 4 to 7. None of them is zero, so a plain copy
    // of C1 would not pass as S2.
    const Bytes c1 = counting_bytes(C::RTMP_HANDSHAKE_SIZE, 7);
    const Bytes s2 = make_s2(c1);
    ASSERT_EQ(s2.size(), C::RTMP_HANDSHAKE_SIZE);
    Bytes expected = c1;
    std::fill(expected.begin() + 4, expected.begin() + 8, 0);
    EXPECT_EQ(s2, expected);
}

TEST(Handshake, RelayPacketsCarryTimeAndEchoS1) {
    HandshakeRandom block;
    // The product is cut to its low 8 bits. As 31 is odd, 256 successive bytes all differ, which
    // exposes a block written at a shifted offset.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<Byte>(i * 31);
    const Bytes c0c1 = make_c0_c1(0x01020304, block);
    ASSERT_EQ(c0c1.size(), 1537u);
    // Version 3, the time in big-endian order, then four zero bytes. The random block follows from
    // offset 9.
    EXPECT_EQ(to_hex(slice(c0c1, 0, 9)), "03 01 02 03 04 00 00 00 00");
    EXPECT_TRUE(std::equal(block.begin(), block.end(), c0c1.begin() + 9));

    const Bytes s1 = counting_bytes(C::RTMP_HANDSHAKE_SIZE, 100);
    const Bytes c2 = make_c2(s1, 0xA0B0C0D0);
    // C2 keeps S1's own time in bytes 0 to 3 and puts the time passed in, also big-endian, over
    // bytes 4 to 7. The rest is echoed unchanged.
    EXPECT_EQ(to_hex(slice(c2, 0, 8)), to_hex(slice(s1, 0, 4)) + " a0 b0 c0 d0");
    EXPECT_TRUE(std::equal(s1.begin() + 8, s1.end(), c2.begin() + 8));
}

TEST(Handshake, RefusesPacketsOfWrongSize) {
    const Bytes short_packet(C::RTMP_HANDSHAKE_SIZE - 1);
    EXPECT_THROW(make_s2(short_packet), WireError);
    EXPECT_THROW(make_c2(short_packet, 0), WireError);
}

TEST(Handshake, RandomBlocksDifferAndTimeWrapsAt32Bits) {
    EXPECT_NE(random_handshake_block(), random_handshake_block());
    // The fraction is dropped, not rounded: .75 does not move the value up to the next second.
    EXPECT_EQ(handshake_time(1766257200.75), 1766257200u);
    // 2^32 + 5 wraps to 5, while a negative time is clamped to 0 and does not wrap to a large
    // value.
    EXPECT_EQ(handshake_time(4294967296.0 + 5.0), 5u);
    EXPECT_EQ(handshake_time(-1.0), 0u);
}

// --- basic header ----------------------------------------------------------

TEST(BasicHeader, DecodesAllThreeForms) {
    // The top two bits are the format, the low six select the form. A value of 2 to 63 is the id
    // itself; 0 means 64 plus the next byte, so 40 ff gives 64 + 255 = 319; 1 means 64 plus a
    // little-endian pair, so 01 00 01 gives 64 + 0 + 256 = 320. The last case shows that an id
    // written in a longer form than it needs is still accepted.
    const struct {
        const char* hex;
        std::uint8_t fmt;
        std::uint32_t csid;
    } cases[] = {
        {"02", 0, 2},       {"3f", 0, 63},      {"c4", 3, 4},       {"00 00", 0, 64},
        {"40 ff", 1, 319},  {"01 00 01", 0, 320}, {"81 ff ff", 2, 65599}, {"c1 00 00", 3, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const Bytes b = from_hex(c.hex);
        // The size comes from the first byte alone, which lets a reader know how much more to wait
        // for.
        EXPECT_EQ(basic_header_size(b[0]), b.size());
        const BasicHeader h = decode_basic_header(b);
        EXPECT_EQ(h.fmt, c.fmt);
        EXPECT_EQ(h.csid, c.csid);
    }
}

TEST(BasicHeader, RefusesShortInputAndUnwritableIds) {
    // Low bits of 1 announce three bytes, but just two are there.
    EXPECT_THROW(decode_basic_header(from_hex("01 00")), WireError);
    EXPECT_THROW(decode_basic_header({}), WireError);
    std::array<Byte, 3> out{};
    // Id 1 would read back as the marker of the three-byte form, 65600 is one past the largest id
    // that form can hold (64 + 65535), and format 4 does not fit in two bits.
    EXPECT_THROW(encode_basic_header(0, 1, out), WireError);
    EXPECT_THROW(encode_basic_header(0, 65600, out), WireError);
    EXPECT_THROW(encode_basic_header(4, 2, out), WireError);
}

// --- message headers: encode -> decode over every format --------------------

struct DecodedHeader {
    BasicHeader basic;
    RawMessageHeader raw;
    std::optional<std::uint32_t> extended;
    std::size_t size = 0;
};

// Each step depends on the one before: the basic header gives the format, the format gives the
// size of the message header, and that header decides whether an extended timestamp follows. For
// format 3 the decision rests on previous, as such a chunk has no timestamp field of its own.
DecodedHeader decode_all(ByteView bytes, const MessageHeader* previous, const ChunkReadPolicy& policy) {
    DecodedHeader d;
    d.basic = decode_basic_header(bytes);
    // Empty input has already thrown in decode_basic_header, so bytes[0] exists here.
    std::size_t at = basic_header_size(bytes[0]);
    d.raw = decode_message_header(d.basic.fmt, bytes.subspan(at));
    at += message_header_size(d.basic.fmt);
    if (extended_timestamp_size(d.raw, previous, policy) > 0) {
        d.extended = decode_extended_timestamp(bytes.subspan(at));
        at += kExtendedTimestampSize;
    }
    d.size = at;
    return d;
}

TEST(MessageHeader, RoundTripsEveryFormatIdAndTimestampEdge) {
    // The smallest and largest id of each basic header form: one byte, two bytes, three bytes.
    const std::uint32_t csids[] = {2, 63, 64, 319, 320, 65599};
    // 0xFFFFFF is the first value that needs the extension, since the 24-bit field uses it as the
    // marker. The list has both its neighbours and the 32-bit maximum.
    const std::uint32_t stamps[] = {0, 1000, 0xFFFFFE, 0xFFFFFF, 0x1000000, 0xFFFFFFFF};
    const ChunkReadPolicy ingest = ChunkReadPolicy::for_side(Side::ingest);
    for (std::uint8_t fmt = 0; fmt <= 3; ++fmt) {
        for (std::uint32_t csid : csids) {
            for (std::uint32_t ts : stamps) {
                SCOPED_TRACE(testing::Message() << "fmt " << int(fmt) << " csid " << csid << " ts " << ts);
                const ChunkHeaderFields f{.fmt = fmt, .csid = csid, .timestamp = ts, .length = 0xABCDEF,
                                          .type = 9, .stream_id = 0x01020304,
                                          .repeat_extended = ts >= 0xFFFFFF};
                std::array<Byte, kMaxChunkHeaderSize> out{};
                const std::size_t n = encode_chunk_header(f, out);
                // Stands in for the last header on the same chunk stream. Without its extended
                // flag a format 3 chunk would be read as having no extension, and d.size would
                // fall 4 bytes short.
                const MessageHeader previous{.extended = f.repeat_extended};
                const DecodedHeader d = decode_all(ByteView(out).first(n), &previous, ingest);
                EXPECT_EQ(d.size, n);
                EXPECT_EQ(d.basic.fmt, fmt);
                EXPECT_EQ(d.basic.csid, csid);
                const bool uses_extension = ts >= 0xFFFFFF;
                EXPECT_EQ(d.extended.has_value(), uses_extension);
                // Formats 0 to 2 carry a timestamp field, so the value comes from the extension if
                // present and from the field otherwise. Format 3 has the extension alone to check.
                if (fmt < 3) {
                    EXPECT_EQ(d.extended.value_or(d.raw.timestamp_field), ts);
                    EXPECT_EQ(d.raw.timestamp_field, uses_extension ? 0xFFFFFFu : ts);
                } else if (uses_extension) {
                    EXPECT_EQ(*d.extended, ts);
                }
                // Length and type are on the wire in formats 0 and 1, the stream id in format 0
                // alone. Fields that a format omits decode as zero; they are not filled in from
                // previous.
                EXPECT_EQ(d.raw.length, fmt <= 1 ? 0xABCDEFu : 0u);
                EXPECT_EQ(d.raw.type, fmt <= 1 ? 9 : 0);
                EXPECT_EQ(d.raw.stream_id, fmt == 0 ? 0x01020304u : 0u);
            }
        }
    }
}

TEST(MessageHeader, Format0FieldsAndLittleEndianStreamId) {
    std::array<Byte, kMaxChunkHeaderSize> out{};
    const std::size_t n = encode_chunk_header(
        {.fmt = 0, .csid = 4, .timestamp = 1000, .length = 300, .type = 8, .stream_id = 1}, out);
    // After the basic header 04 come 1000 as 0003e8, 300 as 00012c and type 08, all big-endian.
    // The stream id 1 is little-endian, hence 01 00 00 00.
    EXPECT_EQ(to_hex(ByteView(out).first(n)), "04 00 03 e8 00 01 2c 08 01 00 00 00");
    // 0x1000000 is the first length that no longer fits in 24 bits.
    EXPECT_THROW(encode_chunk_header({.fmt = 1, .csid = 4, .length = 0x1000000}, out), WireError);
}

TEST(MessageHeader, Format3ExtendedFieldFollowsTheSidesRule) {
    const RawMessageHeader fmt3{.fmt = 3};
    const MessageHeader extended{.extended = true};
    const MessageHeader plain{};
    // The same chunk is read differently by side: ingest expects the 4 bytes repeated after an
    // extended header, relay does not. With no earlier header, or a plain one, nothing is read.
    EXPECT_EQ(extended_timestamp_size(fmt3, &extended, ChunkReadPolicy::for_side(Side::ingest)), 4u);
    EXPECT_EQ(extended_timestamp_size(fmt3, &extended, ChunkReadPolicy::for_side(Side::relay)), 0u);
    EXPECT_EQ(extended_timestamp_size(fmt3, &plain, ChunkReadPolicy::for_side(Side::ingest)), 0u);
    EXPECT_EQ(extended_timestamp_size(fmt3, nullptr, ChunkReadPolicy::for_side(Side::ingest)), 0u);
}

// --- framer ----------------------------------------------------------------

TEST(Framer, ExtendedTimestampAfterHeaderAndEveryContinuation) {
    const Bytes body = counting_bytes(5000);
    const FramedMessage msg({.csid = 4, .type = C::MSG_VIDEO, .stream_id = 1, .timestamp = 16777216}, body,
                            C::RTMP_CHUNK_SIZE);
    // 16777216 is 0x1000000, so the field holds FFFFFF and the extension carries the value. The
    // two equal groups differ in meaning: the first is stream id 1 in little-endian order, the
    // second the big-endian timestamp. C4 is format 3 on id 4, and 5000 - 4096 leaves 904 bytes.
    const Bytes expected = concat({from_hex("04 FFFFFF 001388 09 01000000 01000000"), slice(body, 0, 4096),
                                   from_hex("C4 01000000"), slice(body, 4096, 904)});
    EXPECT_EQ(msg.to_bytes(), expected);
    EXPECT_EQ(msg.wire_size(), expected.size());
    EXPECT_EQ(msg.chunk_count(), 2u);
}

TEST(Framer, DataMessageSplitAtChunkSizeOnStream4) {
    const Bytes body = counting_bytes(5000);
    const FramedMessage msg({.csid = 4, .type = C::MSG_DATA_AMF0, .stream_id = 1}, body, 4096);
    // With timestamp 0 there is no extension, so the continuation header is the single byte C4.
    EXPECT_EQ(msg.to_bytes(), concat({from_hex("04 000000 001388 12 01000000"), slice(body, 0, 4096),
                                      from_hex("C4"), slice(body, 4096, 904)}));
}

TEST(Framer, ChunkBoundariesAndEmptyBody) {
    // The wire size is 12 header bytes, the body, and one byte per continuation. For 300 bytes the
    // chunks are 128, 128 and 44, giving 12 + 300 + 2.
    const struct {
        std::size_t length;
        std::uint32_t csid;
        std::size_t chunks;
        std::size_t wire;
    } cases[] = {
        {0, 2, 1, 12},          // the header alone
        {128, 3, 1, 12 + 128},  // exactly one chunk: no continuation byte
        {129, 5, 2, 12 + 128 + 1 + 1},
        {300, 4, 3, 12 + 300 + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes body = counting_bytes(c.length);
        const FramedMessage msg({.csid = c.csid, .type = 20}, body, 128);
        EXPECT_EQ(msg.chunk_count(), c.chunks);
        const Bytes wire = msg.to_bytes();
        ASSERT_EQ(wire.size(), c.wire);
        // Continuation k sits after the header, k full chunks and the k - 1 continuation bytes
        // before it: for k = 2 that is 12 + 256 + 1 = 269. This holds as the ids here are below 64
        // and fit a one-byte header.
        for (std::size_t k = 1; k < c.chunks; ++k)
            EXPECT_EQ(wire[12 + k * 128 + (k - 1)], 0xC0 | c.csid) << "continuation " << k;
    }
}

TEST(Framer, ViewsPointIntoThePayloadWithoutCopies) {
    const Bytes body = counting_bytes(10000);
    const FramedMessage msg({.csid = 4, .type = C::MSG_VIDEO, .stream_id = 1, .timestamp = 33}, body, 4096);
    std::vector<ByteView> views;
    msg.for_each_buffer([&](ByteView v) { views.push_back(v); });
    ASSERT_EQ(views.size(), msg.buffer_count());
    // Headers and body pieces alternate: 10000 bytes split into 4096, 4096 and 1808, each with its
    // header in front.
    ASSERT_EQ(views.size(), 6u);
    EXPECT_EQ(views[1].data(), body.data());
    EXPECT_EQ(views[3].data(), body.data() + 4096);
    EXPECT_EQ(views[5].data(), body.data() + 8192);
    EXPECT_EQ(views[5].size(), 10000u - 8192u);
    // Read after the walk has ended, so header bytes have to stay valid as long as msg does, not
    // just during the callback.
    EXPECT_EQ(to_hex(views[2]), "c4");
}

TEST(Framer, TimestampFieldAroundTheExtensionThreshold) {
    // A negative time is cut to 24 bits: 2^24 - 33 is ffffdf. For -1 that would give ffffff, which
    // announces an extension, so fffffe is written in its place.
    const struct {
        std::int64_t ts;
        const char* header;
    } cases[] = {
        {16777214, "05 fffffe 000000 08 01000000"},
        {16777215, "05 ffffff 000000 08 01000000 00ffffff"},
        {0xFFFFFFFF, "05 ffffff 000000 08 01000000 ffffffff"},
        {-33, "05 ffffdf 000000 08 01000000"},  // below the track base: low 24 bits
        {-1, "05 fffffe 000000 08 01000000"},   // never FF FF FF without an extension
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ts);
        const FramedMessage msg({.csid = 5, .type = C::MSG_AUDIO, .stream_id = 1, .timestamp = c.ts}, {}, 4096);
        // Passing the expected text through from_hex and to_hex evens out its spacing before the
        // comparison.
        EXPECT_EQ(to_hex(msg.to_bytes()), to_hex(from_hex(c.header)));
    }
}

TEST(Framer, RefusesWhatTheFormatCannotCarry) {
    const Bytes small(1);
    // 2^32 is one past what the extended field holds.
    EXPECT_THROW(FramedMessage({.csid = 4, .timestamp = 4294967296LL}, small, 4096), WireError);
    EXPECT_THROW(FramedMessage({.csid = 4}, small, 0), WireError);
    EXPECT_THROW(FramedMessage({.csid = 1}, small, 4096), WireError);
    const Bytes huge(kMaxMessageLength + 1);
    EXPECT_THROW(FramedMessage({.csid = 4}, huge, 4096), WireError);
}

TEST(Framer, UnsplitWritesOneChunkWhateverTheLength) {
    const Bytes body = counting_bytes(5000);
    const FramedMessage msg({.csid = 2, .type = 5}, body, kUnsplit);
    // 5000 bytes exceed the usual 4096-byte chunk, yet there is no continuation byte.
    EXPECT_EQ(msg.chunk_count(), 1u);
    EXPECT_EQ(msg.wire_size(), 12u + 5000u);
}

// --- control messages ------------------------------------------------------

TEST(ControlMessages, IngestBytesExactly) {
    // Control messages go out on chunk stream 2 with message stream 0. 2500000 is 0x2625A0. The
    // peer bandwidth body has a fifth byte for the limit type, and a user control body is a 2-byte
    // event followed by a 4-byte stream id.
    const struct {
        const char* name;
        Bytes wire;
        const char* expected;
    } cases[] = {
        {"window ack size", control_message(C::MSG_WINDOW_ACK_SIZE, window_ack_size_body(2500000)),
         "02 000000 000004 05 00000000 002625A0"},
        {"set peer bandwidth", control_message(C::MSG_SET_PEER_BW, set_peer_bandwidth_body(2500000)),
         "02 000000 000005 06 00000000 002625A0 02"},
        {"stream begin 1", control_message(C::MSG_USER_CONTROL, user_control_body(kUserControlStreamBegin, 1)),
         "02 000000 000006 04 00000000 0000 00000001"},
        {"set chunk size", control_message(C::MSG_SET_CHUNK_SIZE, set_chunk_size_body(C::RTMP_CHUNK_SIZE)),
         "02 000000 000004 01 00000000 00001000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_hex(c.wire), to_hex(from_hex(c.expected)));
    }
}

}  // namespace
}  // namespace tarvolin::wire
