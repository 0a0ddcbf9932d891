// The chunk-stream reader over a real socket: reassembly across chunk
// streams, header formats, extended timestamps, peer closes and limits.

#include "ingest_test_harness.hpp"

namespace tarvolin::testing {
namespace {

// One audio or video message as the recorder saw it. Payloads are compared by size only, not by
// content. The defaulted comparison is what lets whole lists be checked with one EXPECT_EQ.
struct Delivery {
    std::string kind;
    std::uint32_t timestamp;
    std::size_t size;
    bool operator==(const Delivery&) const = default;
};

// Prints for example video@100/300, so a failed list comparison can be read at a glance.
void PrintTo(const Delivery& d, std::ostream* os) { *os << d.kind << "@" << d.timestamp << "/" << d.size; }

// Takes the bytes from `from` up to but not including `to`. Only `to` is clamped, so 999 below
// means "to the end", while `from` must lie within the bytes.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(to, b.size())));
}

// The first chunk is a 12-byte header and 128 payload bytes, 140 in all; a continuation has a
// 1-byte header, so the third starts at 140 + 129 = 269 and carries the last 44 bytes.
const Bytes kVideo300 = chunked(6, 9, 1, 100, Bytes(300, 0x11));  // chunks at 0, 140, 269
const Bytes kAudio200 = chunked(4, 8, 1, 120, Bytes(200, 0x22));  // chunks at 0, 140

// The chunk count includes control chunks and chunks that broke off. The expected lines may appear
// anywhere in the log, in any order.
struct ReaderCase {
    std::string name;
    Bytes sent;
    std::vector<Delivery> deliveries;
    std::uint64_t chunks;
    std::vector<std::string> lines;
    std::size_t control_messages = 0;  // reassembled but not delivered
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class ReaderTest : public IngestServerTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(ReaderTest, ReassemblesAndCounts) {
    const ReaderCase& c = GetParam();
    start_server();
    auto client = connected_client();
    client->send(c.sent);
    client->close();
    // The closing line of the loop shows that everything sent before the close was handled, so the
    // recorder can be read afterwards. Its totals check the chunk and message counts at the same
    // time; control messages count although they are not delivered.
    ASSERT_TRUE(log_eventually("Message processing loop ended. Total chunks: " + std::to_string(c.chunks) +
                               ", messages: " + std::to_string(c.deliveries.size() + c.control_messages)))
        << ::testing::PrintToString(logs.messages("rtmp_server"));
    std::vector<Delivery> got;
    for (const auto& e : recorder.events()) {
        if (e.kind == "video" || e.kind == "audio") got.push_back({e.kind, e.timestamp, e.payload->size()});
    }
    EXPECT_EQ(got, c.deliveries);
    for (const auto& line : c.lines) EXPECT_TRUE(logs.contains(line)) << line;
}

std::vector<ReaderCase> reader_cases() {
    std::vector<ReaderCase> cases;
    cases.push_back({"three_chunks", kVideo300, {{"video", 100, 300}}, 3,
                     {"Connection closed after 3 chunks, 1 messages", "Starting message processing. read_chunk_size=128"}});
    // A message is delivered when its last chunk arrives, not in the order of the first ones: the
    // audio is complete after its second chunk, before the third of the video.
    cases.push_back({"interleaved_streams",
                     cat({slice(kVideo300, 0, 140), slice(kAudio200, 0, 140), slice(kVideo300, 140, 269),
                             slice(kAudio200, 140, 999), slice(kVideo300, 269, 999)}),
                     {{"audio", 120, 200}, {"video", 100, 300}},
                     5,
                     {}});
    // The ids sit at the edges of the header forms: 64 is the first that needs a 2-byte basic
    // header, 320 the first that needs 3 bytes, 65599 the highest possible. The chunks add up to 2
    // + 3 + 1 = 6.
    cases.push_back({"large_chunk_stream_ids",
                     cat({chunked(64, 9, 1, 1, Bytes(130, 1)), chunked(320, 8, 1, 2, Bytes(300, 2)),
                             chunked(65599, 9, 1, 3, Bytes(5, 3))}),
                     {{"video", 1, 130}, {"audio", 2, 300}, {"video", 3, 5}},
                     6,
                     {}});
    // The time is one more than the 24-bit field can hold, so it travels in the extended field,
    // and the continuation chunks must still be read in step.
    cases.push_back({"extended_timestamp_with_continuations", chunked(6, 9, 1, 16777216, Bytes(300, 4)),
                     {{"video", 16777216, 300}}, 3, {}});
    // Format 1 and 2 add their delta; a format 3 chunk that starts a message
    // adds the last delta again (the protocol's rule; constant-rate audio
    // relies on it).
    cases.push_back({"format1_then_format3",
                     cat({hex("04 0003E8 00000A 08 01000000"), Bytes(10, 5), hex("44 000021 00000A 08"),
                             Bytes(10, 5), hex("C4"), Bytes(10, 5)}),
                     {{"audio", 1000, 10}, {"audio", 1033, 10}, {"audio", 1066, 10}},
                     3,
                     {}});
    // 84 is format 2 on chunk stream 4 with a delta of 0x28 = 40; C4 is format 3 on the same
    // stream and adds 40 again, giving 1000, 1040 and 1080. Length and type come from the first
    // header.
    cases.push_back({"format2_then_format3",
                     cat({hex("04 0003E8 000004 08 01000000"), Bytes(4, 6), hex("84 000028"), Bytes(4, 6),
                             hex("C4"), Bytes(4, 6)}),
                     {{"audio", 1000, 4}, {"audio", 1040, 4}, {"audio", 1080, 4}},
                     3,
                     {}});
    // The stray chunk is its single header byte. It is counted and skipped, and the next byte is
    // read as a new header, so the audio message behind it arrives.
    cases.push_back({"format3_without_previous_header",
                     cat({hex("C5"), chunked(5, 8, 1, 7, Bytes(3, 7))}),
                     {{"audio", 7, 3}},
                     2,
                     {"Received type-3 chunk without previous header for cs_id=5, skipping",
                      "Got None header for fmt=3, cs_id=5"}});
    // With no payload to wait for, the message is complete as soon as its header is read, and it
    // is still delivered.
    cases.push_back({"zero_length_message", hex("06 000009 000000 09 01000000"), {{"video", 9, 0}}, 1, {}});
    // The first message stands at 128 of 300 bytes when a full header arrives on the same chunk
    // stream: the old bytes are discarded and the new message starts from zero.
    cases.push_back({"new_header_restarts_unfinished_message",
                     cat({slice(kVideo300, 0, 140), chunked(6, 9, 1, 200, Bytes(10, 8))}),
                     {{"video", 200, 10}},
                     2,
                     {"Dropped unfinished message on cs_id=6: 128 of 300 bytes"}});
    // The body of the abort message names chunk stream 6, while the message itself travels on
    // stream 2.
    cases.push_back({"abort_clears_its_chunk_stream",
                     cat({slice(kVideo300, 0, 140), chunked(2, 2, 0, 0, hex("00000006")),
                             chunked(6, 9, 1, 300, Bytes(10, 9))}),
                     {{"video", 300, 10}},
                     3,
                     {"Abort message dropped 128 bytes of the unfinished message on cs_id=6"},
                     1});
    // The 12 header bytes and 48 of 128 payload bytes arrive. The chunk counts although it never
    // became complete.
    cases.push_back({"peer_close_mid_payload", slice(kVideo300, 0, 60), {}, 1,
                     {"Connection closed after 1 chunks, 0 messages"}});
    // Even a header that breaks off after 3 bytes counts as a chunk.
    cases.push_back({"peer_close_mid_header", hex("06 0000"), {}, 1, {"Connection closed after 1 chunks, 0 messages"}});
    // The new size applies from the next chunk on: 5000 bytes come as 4096 + 904, so two chunks
    // and the control chunk make three. At 128 bytes it would take 40.
    cases.push_back({"set_chunk_size",
                     cat({chunked(2, 1, 0, 0, hex("00001000")), chunked(6, 9, 1, 0, Bytes(5000, 1), 4096)}),
                     {{"video", 0, 5000}},
                     3,
                     {"Client chunk size set to 4096"},
                     1});
    // The body has 5 bytes where 4 are required. The size stays at 128, which the video needs in
    // order to be read as three chunks, and the faulty message still counts as reassembled.
    cases.push_back({"bad_chunk_size_body_keeps_the_size",
                     cat({chunked(2, 1, 0, 0, hex("00001000 00")), kVideo300}),
                     {{"video", 100, 300}},
                     4,
                     {},
                     1});
    // Chunks of size zero could never carry a payload, so the old size stays in force and the
    // video behind it still arrives.
    cases.push_back({"bad_chunk_size_zero_is_refused",
                     cat({chunked(2, 1, 0, 0, hex("00000000")), kVideo300}),
                     {{"video", 100, 300}},
                     4,
                     {},
                     1});
    Bytes many;
    std::vector<Delivery> many_deliveries;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        many = cat({many, chunked(4, 8, 1, i, hex("AF01"))});
        many_deliveries.push_back({"audio", i, 2});
    }
    // Each message fits in one chunk, so both totals rise together and the statistics line appears
    // at 500 and again at 1000.
    cases.push_back({"stats_every_500_chunks", many, many_deliveries, 1000,
                     {"[Stats] chunks=500, messages=500, video=0, audio=500",
                      "[Stats] chunks=1000, messages=1000, video=0, audio=1000"}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Chunks, ReaderTest, ::testing::ValuesIn(reader_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(IngestServerTest, BadChunkSizeBodyIsLoggedAsAnErrorOfItsChunk) {
    start_server();
    auto client = connected_client();
    client->send(chunked(2, 1, 0, 0, hex("00001000 00")));
    EXPECT_TRUE(eventually([&] { return logs.count_containing("Error at chunk 1: ") == 1; }));
    // Read through the loop, which works with the connection. The client is still connected, so
    // the fault did not end the connection and there is an entry at index 0.
    EXPECT_EQ(loop.call([&] { return server->_connections().at(0)->read_chunk_size(); }), 128u);
}

TEST_F(IngestServerTest, PeerResetEndsTheLoopOnceWithAnErrorLine) {
    start_server();
    auto client = connected_client();
    client->send(slice(kVideo300, 0, 140));
    // The reset must hit the message loop and not an earlier stage, so the test waits for the loop
    // to start.
    ASSERT_TRUE(log_eventually("Starting message processing. read_chunk_size=128"));
    std::this_thread::sleep_for(50ms);
    client->reset();
    ASSERT_TRUE(recorder.wait_count("disconnect", 1));
    // Whether the kernel handed over the unread chunk before the reset is
    // not ours to decide; the loop ends once either way.
    EXPECT_TRUE(eventually([&] { return logs.count_containing("Message processing loop ended. Total chunks: ") == 1; }));
    EXPECT_EQ(logs.count_containing("Connection reset by peer"), 1u);
    // The reset is reported as one error, even though a message was still unfinished.
    EXPECT_EQ(logs.count_containing("Error at chunk"), 1u);
}

TEST_F(IngestServerTest, UnfinishedMessagesBeyondTheCapCloseTheConnection) {
    start_server();
    auto client = connected_client();
    // 8 MiB is 0x00800000, the value sent below as the chunk size, so each first chunk carries
    // exactly this much payload.
    const std::uint32_t piece = 8 * 1024 * 1024;
    client->send(chunked(2, 1, 0, 0, {0x00, 0x80, 0x00, 0x00}));
    // Nine messages of 16 MiB - 1 on their own chunk streams, first chunks only.
    const Bytes first_chunk = slice(chunked(10, 9, 1, 0, Bytes(0xFFFFFF, 0x33), piece), 0, 12 + piece);
    for (std::uint32_t cs = 10; cs < 19; ++cs) {
        Bytes chunk = first_chunk;
        // Ids from 2 to 63 fit into the first byte, and format 0 leaves its top two bits clear, so
        // overwriting that byte moves the chunk to another stream.
        chunk[0] = static_cast<Byte>(cs);
        try {
            client->send(chunk);
        } catch (const std::exception&) {
            break;  // closed already
        }
    }
    EXPECT_TRUE(client->wait_closed(10s));
    // Eight pieces of 8 MiB make exactly 67108864 bytes, which is still allowed; the ninth passes
    // the cap. It is chunk 10 because the Set Chunk Size message was chunk 1.
    EXPECT_TRUE(log_eventually("Error at chunk 10: unfinished messages would hold more than 67108864 bytes, closing"));
    EXPECT_TRUE(recorder.wait_count("disconnect", 1));
}

}  // namespace
}  // namespace tarvolin::testing
