// Reassembly of chunk streams: header resolution against the previous
// header, message boundaries, the extended timestamp, and the places where
// the ingest and relay sides read differently.

#include <numeric>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "rtmp_server/wire/rtmp_chunk_stream.hpp"
#include "rtmp_server/wire/rtmp_constants.hpp"
#include "rtmp_server/wire/rtmp_control.hpp"
#include "rtmp_server/wire/rtmp_framer.hpp"
#include "rtmp_server/wire/wire_error.hpp"
#include "support/hex.hpp"

namespace tarvolin::wire {
namespace {

using test::from_hex;
using C = RtmpConstants;

// Builds a byte stream chunk by chunk.
class Wire {
public:
    // The encoder fills a buffer of the largest header size and returns the length used, which
    // depends on the format; only that many bytes go on the wire.
    Wire& header(ChunkHeaderFields f) {
        std::array<Byte, kMaxChunkHeaderSize> out{};
        const std::size_t n = encode_chunk_header(f, out);
        bytes_.insert(bytes_.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        return *this;
    }
    // Takes hex text, mostly for one-byte format 3 headers: C4 is binary 11 000100, that is format
    // 3 on chunk stream 4.
    Wire& raw(std::string_view hex) {
        const Bytes b = from_hex(hex);
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    // Giving each chunk its own fill value lets a test tell which chunk a body byte came from.
    Wire& payload(std::size_t n, Byte fill) {
        bytes_.insert(bytes_.end(), n, fill);
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// Every message the demuxer finds in `input`, fed in pieces of `step` bytes
// (0: all at once), the way a socket delivers them.
std::vector<ChunkMessage> demux(ChunkDemuxer& d, const Bytes& input, std::size_t step = 0) {
    std::vector<ChunkMessage> out;
    Bytes pending;
    std::size_t fed = 0;
    while (fed < input.size()) {
        const std::size_t n = step == 0 ? input.size() - fed : std::min(step, input.size() - fed);
        pending.insert(pending.end(), input.begin() + fed, input.begin() + fed + n);
        fed += n;
        // One piece may complete several messages or none, so the loop runs until the demuxer has
        // nothing more to give. The used bytes are removed even without a message, because the
        // demuxer holds on to what it took.
        for (;;) {
            std::size_t used = 0;
            std::optional<ChunkMessage> m = d.next_message(pending, used);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
            if (!m) break;
            out.push_back(std::move(*m));
        }
    }
    // Every input here ends on a chunk boundary, so a leftover means that the demuxer lost its
    // place.
    EXPECT_TRUE(pending.empty()) << pending.size() << " bytes left unread";
    return out;
}

std::vector<std::uint64_t> timestamps(const std::vector<ChunkMessage>& ms) {
    std::vector<std::uint64_t> out;
    for (const auto& m : ms) out.push_back(m.header.timestamp);
    return out;
}

// The 300 bytes travel as 128 + 128 + 44, so body bytes 127 and 128 lie on either side of the
// first boundary. The feed steps cut headers and payloads at different places, and neither the
// result nor the chunk count may depend on them.
TEST(ChunkStream, MessageSplitAtChunkSizeIsDeliveredOnce) {
    const Wire w = Wire()
                       .header({.fmt = 0, .csid = 4, .timestamp = 10, .length = 300, .type = 8, .stream_id = 1})
                       .payload(128, 1)
                       .raw("C4")
                       .payload(128, 2)
                       .raw("C4")
                       .payload(44, 3);
    for (std::size_t step : {0, 1, 7, 129}) {
        SCOPED_TRACE(step);
        ChunkDemuxer d(Side::ingest);
        const auto ms = demux(d, w.bytes(), step);
        ASSERT_EQ(ms.size(), 1u);
        EXPECT_EQ(ms[0].csid, 4u);
        EXPECT_EQ(ms[0].body.size(), 300u);
        EXPECT_EQ(ms[0].body[127], 1);
        EXPECT_EQ(ms[0].body[128], 2);
        EXPECT_EQ(ms[0].body[299], 3);
        EXPECT_EQ(ms[0].header.type, 8);
        EXPECT_EQ(ms[0].header.stream_id, 1u);
        EXPECT_EQ(d.chunk_count(), 3u);
    }
}

// A held body keeps no spare capacity: a delay buffer holds thousands of them.
TEST(ChunkStream, BodyCapacityMatchesTheMessageLength) {
    // With 12500 bytes, size 128 takes 98 pieces, 4096 takes 4 (three full ones and 212 bytes) and
    // 60000 takes one. The capacity must come out exact in all three.
    for (std::uint32_t chunk_size : {128u, 4096u, 60000u}) {
        SCOPED_TRACE(chunk_size);
        const std::uint32_t length = 12500;
        ChunkStream s;
        const ChunkReadPolicy policy = ChunkReadPolicy::for_side(Side::ingest);
        RawMessageHeader raw{.fmt = 0, .timestamp_field = 0, .length = length, .type = 9, .stream_id = 1};
        std::optional<Bytes> body;
        while (!body) {
            ASSERT_TRUE(s.apply_header(raw, std::nullopt, policy));
            // The first chunk carries the full header and later ones continue it with format 3.
            raw.fmt = 3;
            s.prepare_piece(chunk_size);
            body = s.finish_piece();
        }
        EXPECT_EQ(body->size(), length);
        EXPECT_EQ(body->capacity(), length);
    }
}

// Bytes already read are copied into the body once: the body grows to what
// has arrived in one step, and geometrically while a large message arrives
// read by read, never past its length.
TEST(ChunkStream, ArrivedBytesGrowTheBodyInFewSteps) {
    // The 500000-byte row fits doubling from the first read: 65536, 131072, 262144, and then
    // 500000 because the length caps the last step. In the other two rows the first read brings
    // the whole message, so one allocation is enough.
    struct Case {
        std::uint32_t length;
        std::uint32_t chunk_size;
        std::size_t read_size;  // bytes one socket read brings
        int allocations;
    };
    for (const Case c : {Case{12500, 4096, 65536, 1}, Case{12500, 128, 12500, 1}, Case{500000, 4096, 65536, 4}}) {
        SCOPED_TRACE(testing::Message() << c.length << " in reads of " << c.read_size);
        Bytes payload(c.length);
        std::iota(payload.begin(), payload.end(), Byte{0});
        ChunkStream s;
        const ChunkReadPolicy policy = ChunkReadPolicy::for_side(Side::ingest);
        RawMessageHeader raw{.fmt = 0, .timestamp_field = 0, .length = c.length, .type = 9, .stream_id = 1};
        std::size_t at = 0;
        int allocations = 0;
        std::optional<Bytes> body;
        while (!body) {
            ASSERT_TRUE(s.apply_header(raw, std::nullopt, policy));
            raw.fmt = 3;
            s.begin_piece(c.chunk_size);
            // End of the socket read that contains `at`. For at = 69632 and reads of 65536 it is
            // 131072, so append_arrived() is told that 61440 bytes are there although it copies
            // only one piece of them.
            const std::size_t read_end = std::min<std::size_t>(c.length, (at / c.read_size + 1) * c.read_size);
            const std::size_t piece = s.piece_left();
            const std::size_t reserved = s.reserved();
            ASSERT_EQ(s.append_arrived(ByteView(payload).subspan(at, piece), read_end - at), piece);
            // A change in reserved capacity stands for one allocation.
            if (s.reserved() != reserved) ++allocations;
            EXPECT_LE(s.reserved(), c.length);
            at += piece;
            body = s.finish_piece();
        }
        EXPECT_EQ(allocations, c.allocations);
        EXPECT_EQ(*body, payload);
        EXPECT_EQ(body->capacity(), c.length);
    }
}

// The short message on stream 4 begins and ends inside the one on stream 6, so it comes out first.
// The C6 chunk then brings the missing 72 of 200 bytes.
TEST(ChunkStream, InterleavedStreamsReassembleIndependently) {
    const Wire w = Wire()
                       .header({.fmt = 0, .csid = 6, .timestamp = 40, .length = 200, .type = 9, .stream_id = 1})
                       .payload(128, 9)
                       .header({.fmt = 0, .csid = 4, .timestamp = 41, .length = 10, .type = 8, .stream_id = 1})
                       .payload(10, 8)
                       .raw("C6")
                       .payload(72, 9);
    ChunkDemuxer d(Side::ingest);
    const auto ms = demux(d, w.bytes());
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[0].csid, 4u);
    EXPECT_EQ(ms[0].body, Bytes(10, 8));
    EXPECT_EQ(ms[1].csid, 6u);
    EXPECT_EQ(ms[1].body, Bytes(200, 9));
    EXPECT_EQ(ms[1].header.timestamp, 40u);
}

TEST(ChunkStream, TimestampsFromDeltasAndFormat3NewMessages) {
    // A format 3 chunk that starts a new message repeats the last delta; after
    // a format 0 header the delta is that header's timestamp.
    const struct {
        // In the row for format 3 after format 0, the timestamp 20 is also the delta, which gives
        // 40. In the continuation row, C4 chunks inside a message add nothing, so the result is
        // 500 + 33 = 533.
        const char* name;
        Wire wire;
        std::vector<std::uint64_t> expected;
    } cases[] = {
        {"format 2 then format 3",
         Wire().header({.fmt = 0, .csid = 4, .timestamp = 1000, .length = 1, .type = 8})
             .payload(1, 0).header({.fmt = 2, .csid = 4, .timestamp = 40}).payload(1, 0)
             .raw("C4").payload(1, 0).raw("C4").payload(1, 0),
         {1000, 1040, 1080, 1120}},
        {"format 1 then format 3",
         Wire().header({.fmt = 0, .csid = 4, .timestamp = 1000, .length = 1, .type = 8})
             .payload(1, 0).header({.fmt = 1, .csid = 4, .timestamp = 33, .length = 2, .type = 8})
             .payload(2, 0).raw("C4").payload(2, 0),
         {1000, 1033, 1066}},
        {"format 3 right after format 0",
         Wire().header({.fmt = 0, .csid = 5, .timestamp = 20, .length = 1, .type = 8})
             .payload(1, 0).raw("C5").payload(1, 0),
         {20, 40}},
        {"continuation chunks keep the timestamp",
         Wire().header({.fmt = 0, .csid = 4, .timestamp = 500, .length = 130, .type = 9})
             .payload(128, 0).raw("C4").payload(2, 0)
             .header({.fmt = 2, .csid = 4, .timestamp = 33}).payload(128, 0).raw("C4").payload(2, 0),
         {500, 533}},
        {"sums pass 2^32 without wrapping",
         Wire().header({.fmt = 0, .csid = 4, .timestamp = 0xFFFFFFFF, .length = 1, .type = 8})
             .payload(1, 0).header({.fmt = 2, .csid = 4, .timestamp = 0xFFFFFFFF}).payload(1, 0),
         {0xFFFFFFFFull, 0x1FFFFFFFEull}},
        {"formats 1 and 2 without a previous header start from zero",
         Wire().header({.fmt = 1, .csid = 7, .timestamp = 25, .length = 1, .type = 9}).payload(1, 0),
         {25}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides must agree on every row. The row with extended timestamps uses one-byte
        // messages, because the sides differ on continuation chunks of such messages.
        for (Side side : {Side::ingest, Side::relay}) {
            ChunkDemuxer d(side);
            EXPECT_EQ(timestamps(demux(d, c.wire.bytes())), c.expected);
        }
    }
}

TEST(ChunkStream, ExtendedTimestampOnContinuationsFollowsTheSidesRule) {
    // The ingest side reads the 4-byte field again after every format 3
    // basic header of an extended message; the relay side never does.
    const struct {
        // FFFFFF in the timestamp field announces a 4-byte value after the header, here 01000000
        // or 16777216. The ingest length 000104 is 260 = 128 + 128 + 4, and the relay length
        // 000081 is 129 = 128 + 1.
        const char* name;
        Side side;
        Wire wire;
        std::size_t body_size;
    } cases[] = {
        {"ingest", Side::ingest,
         Wire().raw("04 FFFFFF 000104 09 01000000 01000000").payload(128, 1)
             .raw("C4 01000000").payload(128, 2).raw("C4 01000000").payload(4, 3),
         260},
        {"relay", Side::relay,
         Wire().raw("04 FFFFFF 000081 14 00000000 01000000").payload(128, 1).raw("C4").payload(1, 3),
         129},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkDemuxer d(c.side);
        // Steps of 5 bytes split headers and extended fields across reads, so the demuxer has to
        // wait for the rest of a field.
        const auto ms = demux(d, c.wire.bytes(), 5);
        ASSERT_EQ(ms.size(), 1u);
        EXPECT_EQ(ms[0].header.timestamp, 16777216u);
        EXPECT_EQ(ms[0].body.size(), c.body_size);
        // The fill of the last chunk at the very end shows that no timestamp bytes were taken for
        // payload, or payload for a timestamp.
        EXPECT_EQ(ms[0].body.back(), 3);
    }
}

TEST(ChunkStream, NewHeaderWhileIncompleteFollowsTheSidesRule) {
    // 200-byte message; after 128 bytes a format 0 (or 2) header of a 5-byte
    // message arrives with the rest.
    const auto wire = [](std::uint8_t fmt) {
        return Wire()
            .header({.fmt = 0, .csid = 6, .timestamp = 1, .length = 200, .type = 9})
            .payload(128, 1)
            .header({.fmt = fmt, .csid = 6, .timestamp = 2, .length = 5, .type = 8})
            .payload(fmt == 2 ? 72 : 5, 2);
    };
    // Ingest takes type 8 and timestamp 2 from the new header but still fills the 200-byte body.
    // Relay drops the 128 bytes on format 0; on format 2 it keeps them and the type, and the
    // timestamp becomes 1 + 2 = 3.
    const struct {
        const char* name;
        Side side;
        std::uint8_t fmt;
        std::size_t body_size;
        std::uint8_t type;
        std::uint64_t timestamp;
    } cases[] = {
        {"ingest goes on with the message", Side::ingest, 0, 200, 8, 2},
        {"relay drops it and starts anew", Side::relay, 0, 5, 8, 2},
        {"relay continues on format 2", Side::relay, 2, 200, 9, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkDemuxer d(c.side);
        // Ingest still waits for 72 bytes after the second header. The helper supplies 5, so 67
        // more are added.
        const Bytes bytes = c.side == Side::ingest && c.fmt == 0
                                ? Wire(wire(0)).payload(67, 2).bytes()  // 128 + 72 = 200
                                : wire(c.fmt).bytes();
        const auto ms = demux(d, bytes);
        ASSERT_EQ(ms.size(), 1u);
        EXPECT_EQ(ms[0].body.size(), c.body_size);
        EXPECT_EQ(ms[0].header.type, c.type);
        EXPECT_EQ(ms[0].header.timestamp, c.timestamp);
        // With the message delivered, the stream must be ready for a new one.
        EXPECT_EQ(d.stream(6)->in_progress(), false);
    }
}

// With no earlier header the length is unknown, so only the C4 byte itself is passed over and the
// format 0 header behind it is still found. The skipped chunk counts in chunk_count() as well.
TEST(ChunkStream, Format3WithoutPreviousHeaderIsSkipped) {
    const Wire w = Wire().raw("C4").header({.fmt = 0, .csid = 4, .length = 2, .type = 20}).payload(2, 7);
    ChunkDemuxer d(Side::ingest);
    const auto ms = demux(d, w.bytes());
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].body, Bytes(2, 7));
    EXPECT_EQ(d.skipped_chunks(), 1u);
    EXPECT_EQ(d.chunk_count(), 2u);
}

// A message of length 0 has no payload to wait for, so its header alone completes it. The closing
// C3 repeats stream 3's delta of 5, giving 10, and is not disturbed by the message on stream 9.
TEST(ChunkStream, EmptyMessagesAreDeliveredAtOnce) {
    const Wire w = Wire()
                       .header({.fmt = 0, .csid = 3, .timestamp = 5, .length = 0, .type = 20})
                       .header({.fmt = 2, .csid = 9, .timestamp = 1})  // no previous: length 0, type 0
                       .raw("C3");                                       // format 3 new empty message
    ChunkDemuxer d(Side::ingest);
    const auto ms = demux(d, w.bytes());
    ASSERT_EQ(ms.size(), 3u);
    EXPECT_TRUE(ms[0].body.empty());
    EXPECT_EQ(ms[1].csid, 9u);
    EXPECT_EQ(ms[1].header.type, 0);
    EXPECT_EQ(ms[2].header.timestamp, 10u);

    // The same through the exact-length step API, before any payload buffer exists.
    ChunkStream stream;
    ASSERT_TRUE(stream.apply_header({.fmt = 0, .type = 20}, std::nullopt, ChunkReadPolicy::for_side(Side::ingest)));
    // The result must be an optional holding an empty body; an empty optional would mean that the
    // message is still incomplete.
    EXPECT_EQ(stream.append_piece({}), Bytes{});
}

// Both messages lie in one buffer, so next_message() has to stop after the first to let the caller
// set the new size. The 5000-byte body then comes as 4096 + 904; read at the old size, payload
// would be taken for headers.
TEST(ChunkStream, ChunkSizeChangeAppliesToTheNextChunk) {
    const Bytes scs = control_message(C::MSG_SET_CHUNK_SIZE, set_chunk_size_body(4096));
    const Bytes big(5000, 4);
    const Bytes cmd = FramedMessage({.csid = 3, .type = 20}, big, 4096).to_bytes();
    Bytes input = scs;
    input.insert(input.end(), cmd.begin(), cmd.end());

    ChunkDemuxer d(Side::relay);
    std::size_t used = 0;
    std::optional<ChunkMessage> first = d.next_message(input, used);
    ASSERT_TRUE(first);
    const ChunkSizeChange change =
        received_chunk_size(first->body, d.chunk_size(), ChunkReadPolicy::for_side(Side::relay));
    d.set_chunk_size(change.size);
    // Goes on right behind the bytes the first message used.
    const auto rest = demux(d, Bytes(input.begin() + static_cast<std::ptrdiff_t>(used), input.end()));
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].body, big);
}

// A low part of 1 in the first byte selects the three-byte form, where the id is 64 + second byte
// + 256 × third byte, here 64 + 0 + 256 = 320. The 41 chunk is format 1 on the same id: it adds 10
// to timestamp 100 and inherits stream id 1.
TEST(ChunkStream, LargeIdsKeyTheirOwnState) {
    const Wire w = Wire()
                       .raw("01 00 01  000064 000003 09 01000000")
                       .payload(3, 1)
                       .raw("41 00 01  00000A 000002 08")
                       .payload(2, 2);
    ChunkDemuxer d(Side::ingest);
    const auto ms = demux(d, w.bytes());
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[1].csid, 320u);
    EXPECT_EQ(ms[1].header.timestamp, 110u);
    EXPECT_EQ(ms[1].header.stream_id, 1u);
    // Both headers must land in the same entry.
    EXPECT_EQ(d.stream_count(), 1u);
}

// Chunks of no payload would never move a message forward, so the first chunk that needs a size
// throws.
TEST(ChunkStream, ZeroChunkSizeIsRefused) {
    ChunkDemuxer d(Side::ingest, 0);
    const Bytes input = from_hex("02 000000 000001 14 00000000 00");
    std::size_t used = 0;
    EXPECT_THROW(d.next_message(input, used), WireError);
}

// Dropping a message in either way must keep the previous header, because later format 3 chunks on
// that stream still refer to it.
TEST(ChunkStream, AbortAndSkipLeaveTheHeaderStateInStep) {
    const ChunkReadPolicy policy = ChunkReadPolicy::for_side(Side::ingest);
    const RawMessageHeader start{.fmt = 0, .timestamp_field = 100, .length = 300, .type = 9, .stream_id = 1};
    const RawMessageHeader next{.fmt = 3};

    ChunkStream aborted;
    ASSERT_TRUE(aborted.apply_header(start, std::nullopt, policy));
    EXPECT_FALSE(aborted.append_piece(Bytes(128, 1)));
    aborted.abort_message();
    EXPECT_FALSE(aborted.in_progress());
    EXPECT_EQ(aborted.buffered(), 0u);
    // The previous header survives: a format 3 chunk starts a fresh message.
    const auto fresh = aborted.apply_header(next, std::nullopt, policy);
    ASSERT_TRUE(fresh);
    // After a format 0 header the delta is its timestamp, so the new message is at 100 + 100, and
    // all 300 bytes are due again.
    EXPECT_EQ(fresh->timestamp, 200u);
    EXPECT_EQ(aborted.remaining(), 300u);

    ChunkStream skipped;
    ASSERT_TRUE(skipped.apply_header(start, std::nullopt, policy));
    // The 300 bytes pass as 128, 128 and 44, so only the third call reports the end of the
    // message.
    const bool done[] = {false, false, true};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            ASSERT_TRUE(skipped.apply_header(next, std::nullopt, policy));
        }
        EXPECT_EQ(skipped.skip_piece(128), done[i]);
        // Skipping counts the bytes without storing them.
        EXPECT_EQ(skipped.buffered(), 0u);
    }
    EXPECT_FALSE(skipped.in_progress());
    EXPECT_FALSE(skipped.skip_piece(128)) << "no chunk is open";
}

// A value of zero or one with the top bit set is ignored with a warning, and the current 128
// stays. Ingest throws unless the body has exactly four bytes, while relay reads the first four of
// a longer body and ignores a shorter one without a warning. In throwing rows the last three
// columns are not looked at.
TEST(ReceivedChunkSize, AppliesOnlyValidValuesWithTheSidesLengthRule) {
    const struct {
        const char* name;
        Side side;
        const char* body;
        bool throws;
        std::uint32_t size;
        bool applied;
        bool warned;
    } cases[] = {
        {"4096", Side::ingest, "00001000", false, 4096, true, false},
        {"largest", Side::ingest, "7FFFFFFF", false, 0x7FFFFFFF, true, false},
        {"one", Side::relay, "00000001", false, 1, true, false},
        {"zero kept out", Side::ingest, "00000000", false, 128, false, true},
        {"top bit kept out", Side::relay, "80001000", false, 128, false, true},
        {"ingest five bytes", Side::ingest, "00001000 00", true, 0, false, false},
        {"ingest three bytes", Side::ingest, "001000", true, 0, false, false},
        {"relay five bytes", Side::relay, "00001000 FF", false, 4096, true, false},
        {"relay three bytes", Side::relay, "001000", false, 128, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each row, so that the count below covers that row's warnings only.
        logging::LogCapture log;
        const ChunkReadPolicy policy = ChunkReadPolicy::for_side(c.side);
        if (c.throws) {
            EXPECT_THROW(received_chunk_size(from_hex(c.body), 128, policy), WireError);
            continue;
        }
        const ChunkSizeChange change = received_chunk_size(from_hex(c.body), 128, policy);
        EXPECT_EQ(change.size, c.size);
        EXPECT_EQ(change.applied, c.applied);
        EXPECT_EQ(log.messages("rtmp_server", "WARNING").size(), c.warned ? 1u : 0u);
    }
}

// The flag demands exactly four bytes. Without it extra bytes are ignored and a short body gives
// no value. 002625A0 is 2500000 in big-endian order.
TEST(ControlBodies, ReadU32FollowsExactness) {
    EXPECT_EQ(read_u32_body(from_hex("002625A0"), true), 2500000u);
    EXPECT_EQ(read_u32_body(from_hex("002625A0 02"), false), 2500000u);
    EXPECT_EQ(read_u32_body(from_hex("0026"), false), std::nullopt);
    EXPECT_THROW(read_u32_body(from_hex("002625A0 02"), true), WireError);
}

}  // namespace
}  // namespace tarvolin::wire
