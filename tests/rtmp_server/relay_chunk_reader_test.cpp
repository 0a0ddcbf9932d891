// The relay's reader of what the target sends: every header format, extended
// timestamps (repeated after format 3), interleaved chunk streams, a chunk
// size change in the middle of the stream, restarts, and the memory bounds
// against a hostile server. Every case is fed whole and byte by byte.

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "rtmp_server/relay/relay_chunk_reader.hpp"
#include "rtmp_server/wire/rtmp_constants.hpp"
#include "rtmp_server/wire/wire_error.hpp"
#include "support/hex.hpp"

namespace tarvolin::relay {
namespace {

using test::from_hex;
using test::to_hex;

struct Seen {
    std::uint32_t csid;
    std::uint8_t type;
    std::string body;
};

// Feeds `input` in pieces of `step` bytes (0: at once); a Set Chunk Size
// applies as the relay applies it.
std::vector<Seen> read_all(const Bytes& input, std::size_t step, RelayChunkReader& reader) {
    std::vector<Seen> out;
    auto on_message = [&](RelayChunkReader::Message&& m) {
        if (m.type == wire::RtmpConstants::MSG_SET_CHUNK_SIZE && m.body.size() >= 4) {
            reader.set_chunk_size((std::uint32_t{m.body[0]} << 24) | (m.body[1] << 16) | (m.body[2] << 8) | m.body[3]);
        }
        out.push_back({m.csid, m.type, to_hex(m.body)});
    };
    if (step == 0) {
        reader.feed(input, on_message);
    } else {
        for (std::size_t at = 0; at < input.size(); at += step)
            reader.feed(ByteView(input).subspan(at, std::min(step, input.size() - at)), on_message);
    }
    return out;
}

// n bytes of one value as to_hex prints them.
std::string run(const char* pair, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + std::string(pair);
    return out;
}

struct ReaderCase {
    const char* name;
    std::string input;
    std::vector<Seen> expected;
};

class RelayChunkReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(RelayChunkReaderTable, ReassemblesWhateverTheSplit) {
    const auto& c = GetParam();
    for (std::size_t step : {0, 1, 5}) {
        RelayChunkReader reader;
        const auto seen = read_all(from_hex(c.input), step, reader);
        EXPECT_EQ(seen.size(), c.expected.size()) << "step " << step;
        for (std::size_t i = 0; i < std::min(seen.size(), c.expected.size()); ++i) {
            EXPECT_EQ(seen[i].csid, c.expected[i].csid) << i;
            EXPECT_EQ(seen[i].type, c.expected[i].type) << i;
            EXPECT_EQ(seen[i].body, c.expected[i].body) << i;
        }
        EXPECT_FALSE(reader.mid_chunk());
    }
}

// Short command bodies (type 20) stand in for replies.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayChunkReaderTable,
    ::testing::Values(
        ReaderCase{"format0", "03 000000 000002 14 00000000 aabb", {{3, 20, "aa bb"}}},
        ReaderCase{"one_byte_basic_header_forms",
                   "00 00 000000 000001 14 00000000 01"     // chunk stream 64
                   "01 00 01 000000 000001 14 00000000 02",  // chunk stream 320
                   {{64, 20, "01"}, {320, 20, "02"}}},
        ReaderCase{"format1_then_2_then_3",
                   "03 000010 000001 14 00000000 01"  // format 0
                   "43 000005 000002 14 0203"         // format 1: new length
                   "83 000005 0405"                   // format 2: same length and type
                   "c3 0607",                         // format 3: same again
                   {{3, 20, "01"}, {3, 20, "02 03"}, {3, 20, "04 05"}, {3, 20, "06 07"}}},
        ReaderCase{"extended_timestamp_format0_and_repeated_after_format3",
                   "03 ffffff 0000c8 14 00000000 01000000" + std::string(256, 'a') +
                       "c3 01000000" + std::string(144, 'b'),
                   {{3, 20, run("aa", 128) + " " + run("bb", 72)}}},
        ReaderCase{"interleaved_chunk_streams",
                   "03 000000 000082 14 00000000" + std::string(256, '1') +  // 128 of 130 bytes
                       "05 000000 000001 14 00000000 ee"                      // another stream completes meanwhile
                       "c3 1111",
                   {{5, 20, "ee"}, {3, 20, run("11", 130)}}},
        ReaderCase{"chunk_size_change_applies_to_later_chunks",
                   "02 000000 000004 01 00000000 00001000"
                   "03 000000 000088 14 00000000" + std::string(272, 'c'),  // 136 bytes in one chunk now
                   {{2, 1, "00 00 10 00"}, {3, 20, run("cc", 136)}}},
        ReaderCase{"format0_restarts_an_incomplete_message",
                   "03 000000 000082 14 00000000" + std::string(256, '1') +  // 128 of 130
                       "03 000000 000001 14 00000000 ff",                   // starts over
                   {{3, 20, "ff"}}},
        ReaderCase{"format3_without_previous_header_is_skipped", "c7 03 000000 000001 14 00000000 09",
                   {{3, 20, "09"}}},
        ReaderCase{"empty_message_completes_at_once", "03 000000 000000 14 00000000", {{3, 20, ""}}},
        ReaderCase{"media_and_data_are_dropped",
                   "06 000000 000003 09 01000000 171717 06 000000 000002 12 01000000 0202 03 000000 000001 14 00000000 aa",
                   {{3, 20, "aa"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayChunkReader, MessageLongerThanTheChunkSizeTakesContinuationChunks) {
    RelayChunkReader reader;
    std::vector<std::size_t> sizes;
    const Bytes input = from_hex(std::string("02 000000 000004 01 00000000 00001000") +
                                 "03 000000 001388 14 00000000" + std::string(8192, 'c') + "c3" + std::string(1808, 'd'));
    reader.feed(input, [&](RelayChunkReader::Message&& m) {
        if (m.type == wire::RtmpConstants::MSG_SET_CHUNK_SIZE) reader.set_chunk_size(4096);
        sizes.push_back(m.body.size());
    });
    // After Set Chunk Size 4096, a 5000-byte command is one chunk of 4096 and one of 904.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 5000}));
}

TEST(RelayChunkReader, KeepsMemoryBoundedAgainstAHostileServer) {
    {
        // The largest video message the length field allows is counted off, not held.
        RelayChunkReader reader;
        reader.set_chunk_size(0x7FFFFFFF);
        Bytes head = from_hex("06 000000 ffffff 09 01000000");
        int kept = 0;
        reader.feed(head, [&](auto&&) { ++kept; });
        const Bytes block(1 << 20, 0x55);
        for (int i = 0; i < 15; ++i) reader.feed(block, [&](auto&&) { ++kept; });
        EXPECT_TRUE(reader.mid_chunk());
        reader.feed(Bytes(0xFFFFFF - (15 << 20), 0x55), [&](auto&&) { ++kept; });
        EXPECT_EQ(kept, 0);
        EXPECT_EQ(reader.dropped_messages(), 1u);
        EXPECT_EQ(reader.partial_streams(), 0u);
    }
    {
        // A command above 1 MiB is dropped too.
        RelayChunkReader reader;
        reader.set_chunk_size(0x7FFFFFFF);
        int kept = 0;
        const Bytes big = from_hex("03 000000 100001 14 00000000");
        reader.feed(big, [&](auto&&) { ++kept; });
        reader.feed(Bytes(0x100001, 0x02), [&](auto&&) { ++kept; });
        EXPECT_EQ(kept, 0);
        EXPECT_FALSE(reader.mid_chunk());
    }
    {
        // Partial messages on more chunk streams than the bound are a framing fault.
        RelayChunkReader reader;
        Bytes input;
        for (int cs = 3; cs < 3 + int(RelayChunkReader::kMaxPartialStreams) + 1; ++cs) {
            const Bytes chunk = from_hex("00 000000 0000ff 14 00000000");
            input.push_back(static_cast<Byte>(cs));
            input.insert(input.end(), chunk.begin() + 1, chunk.end());
            input.insert(input.end(), 128, 0x01);
        }
        EXPECT_THROW(reader.feed(input, [](auto&&) {}), wire::WireError);
    }
}

}  // namespace
}  // namespace tarvolin::relay
