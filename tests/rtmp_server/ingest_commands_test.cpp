// The publishing command sequence over a real socket: the exact reply bytes,
// command parsing edge cases, the stream key, control messages and callback
// failures.

#include <cmath>
#include <limits>

#include "ingest_test_harness.hpp"

namespace tarvolin::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One server message in one chunk (format 0, chunk stream 2, timestamp 0).
Bytes reply(std::uint8_t type, std::uint32_t msg_stream, const Bytes& body) {
    // The length takes three bytes, highest first, so a 108-byte body gives 00 00 6C. The message
    // stream id takes four bytes, lowest first, and only the low one is filled, so ids above 255
    // don't fit. The body follows in one piece, so the comparison fails if the server splits it
    // into chunks.
    const Bytes header{0x02, 0, 0, 0, static_cast<Byte>(body.size() >> 16), static_cast<Byte>(body.size() >> 8),
                       static_cast<Byte>(body.size()), type, static_cast<Byte>(msg_stream), 0, 0, 0};
    return cat({header, body});
}

// Command results go out as type 20 on message stream 0. The caller passes props and info already
// encoded, which lets a case use null, an object or a number for either.
Bytes result(double txn, const Bytes& props, const Bytes& info) {
    return reply(20, 0, cat({amf::str("_result"), amf::num(txn), props, info}));
}

// Status messages go out on message stream 1 with transaction id 0, whatever id the command
// carried.
Bytes status(const std::string& code, const std::string& description) {
    return reply(20, 1,
                 cat({amf::str("onStatus"), amf::num(0), amf::null(),
                         amf::object({{"level", amf::str("status")},
                                      {"code", amf::str(code)},
                                      {"description", amf::str(description)}})}));
}

// This is a type 4 message with event 0 for stream 1. Publish sends it ahead of its onStatus,
// while connect sends the same event for stream 0.
const Bytes kStreamBegin1 = hex("02 000000 000006 04 00000000 0000 00000001");

// SetUp leaves a client that has not yet sent the connect command. Tests that need the full
// sequence call connect() first; the others send their own messages straight away.
class IngestCommandsTest : public IngestServerTest {
protected:
    void SetUp() override {
        start_server();
        client = connected_client();
    }
    void connect() {
        client->send_command(command("connect", 1, {amf::object({{"app", amf::str("live")}})}));
        // The five messages are window size, peer bandwidth, stream begin, chunk size and the
        // result. Reading all of them leaves the next read at the reply to the next command; with
        // a wrong count every later comparison would be off.
        for (int i = 0; i < 5; ++i) client->read_message();
    }
    // This keeps only the lines that mark a command as received or failed, so that a test can
    // count them without being disturbed by other output of the same logger.
    std::vector<std::string> command_lines() {
        std::vector<std::string> out;
        for (const auto& m : logs.messages("rtmp_server")) {
            if (m.rfind("Received command", 0) == 0 || m.rfind("Error handling", 0) == 0) out.push_back(m);
        }
        return out;
    }
    std::unique_ptr<ScriptedClient> client;
};

TEST_F(IngestCommandsTest, ConnectIsAnsweredWithTheControlMessagesAndTheResult) {
    client->send_command(command("connect", 1, {amf::object({{"app", amf::str("any-app")}, {"tcUrl", amf::str("x")}})}));
    // The hex rows stand in sending order: window size 2500000 (002625A0), peer bandwidth with the
    // same size and 02 behind it, stream begin for stream 0, and chunk size 4096 (00001000). The
    // comparison is on raw bytes, so the order counts too.
    const Bytes expected = cat({
        hex("02 000000 000004 05 00000000 002625A0"),
        hex("02 000000 000005 06 00000000 002625A0 02"),
        hex("02 000000 000006 04 00000000 0000 00000000"),
        hex("02 000000 000004 01 00000000 00001000"),
        // Longer than 128 bytes, yet one chunk: Set Chunk Size came first.
        result(1,
               amf::object({{"fmsVer", amf::str("FMS/3,5,7,7009")}, {"capabilities", amf::num(31)}, {"mode", amf::num(1)}}),
               amf::object({{"level", amf::str("status")},
                            {"code", amf::str("NetConnection.Connect.Success")},
                            {"description", amf::str("Connection succeeded.")},
                            {"objectEncoding", amf::num(0)}})),
    });
    EXPECT_EQ(client->read(expected.size()), expected);
    EXPECT_TRUE(client->silent_for(100ms));
    EXPECT_TRUE(log_eventually("Connect command handled"));
    // This line is checked without waiting, which relies on it being logged before the "Connect
    // command handled" line that was just awaited.
    EXPECT_TRUE(logs.contains("Received command: connect (txn_id=1)"));
}

// One row gives a command body to send, the exact bytes that must come back and the log lines that
// must appear. The order of the lines is not checked.
struct CommandCase {
    std::string name;
    Bytes sent;
    Bytes expected_reply;  // empty: none
    std::vector<std::string> lines;
};

class CommandReplyTest : public IngestCommandsTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandReplyTest, RepliesExactly) {
    connect();
    const CommandCase& c = GetParam();
    client->send_command(c.sent);
    if (!c.expected_reply.empty()) {
        EXPECT_EQ(client->read(c.expected_reply.size()), c.expected_reply);
    }
    // For rows without a reply this silence is the actual check; for the others it shows that
    // nothing follows the expected bytes.
    EXPECT_TRUE(client->silent_for(150ms));
    for (const auto& line : c.lines) EXPECT_TRUE(log_eventually(line)) << line;
}

// The two hex rows spell out the header, so they also check reply(): 1D is 29 bytes, 10 + 9 + 1 +
// 9, and 6C is 108. A transaction id of 4.7 is answered as 4, and a missing or non-numeric one as
// 0. The line break in "a\nb" must reach the log escaped, so one command can't spread over two
// lines.
INSTANTIATE_TEST_SUITE_P(
    Sequence, CommandReplyTest,
    ::testing::Values(
        CommandCase{"releaseStream", command("releaseStream", 2, {amf::null(), amf::str("key")}),
                    result(2, amf::null(), amf::null()),
                    {"Received command: releaseStream (txn_id=2)", "releaseStream acknowledged"}},
        CommandCase{"FCPublish", command("FCPublish", 3, {amf::null(), amf::str("key")}),
                    result(3, amf::null(), amf::null()), {"FCPublish acknowledged"}},
        CommandCase{"createStream", command("createStream", 4),
                    cat({hex("02 000000 00001D 14 00000000"),
                            hex("02 0007 5F726573756C74 00 4010000000000000 05 00 3FF0000000000000")}),
                    {"Stream created (txn_id=4)"}},
        CommandCase{"publish", command("publish", 5, {amf::null(), amf::str("abcdefgh"), amf::str("live")}),
                    cat({kStreamBegin1,
                            hex("02 000000 00006C 14 01000000"
                                "02 00 08 6F 6E 53 74 61 74 75 73 00 00 00 00 00 00 00 00 00 05 03 00 05 6C 65 76 65"
                                "6C 02 00 06 73 74 61 74 75 73 00 04 63 6F 64 65 02 00 17 4E 65 74 53 74 72 65 61 6D"
                                "2E 50 75 62 6C 69 73 68 2E 53 74 61 72 74 00 0B 64 65 73 63 72 69 70 74 69 6F 6E 02"
                                "00 13 50 75 62 6C 69 73 68 69 6E 67 20 73 74 61 72 74 65 64 2E 00 00 09")}),
                    {"Stream key received: ***efgh", "Publishing started: ***efgh"}},
        CommandCase{"play", command("play", 6, {amf::null(), amf::str("abc")}),
                    status("NetStream.Play.Start", "Playing started."), {"Received command: play (txn_id=6)"}},
        CommandCase{"deleteStream", command("deleteStream", 7, {amf::null(), amf::num(1)}), {},
                    {"deleteStream received"}},
        CommandCase{"FCUnpublish", command("FCUnpublish", 8, {amf::null(), amf::str("k")}), {},
                    {"FCUnpublish received"}},
        CommandCase{"unknown", command("getStreamLength", 9), {},
                    {"Received command: getStreamLength (txn_id=9)", "Unhandled command: getStreamLength"}},
        CommandCase{"truncated txn", command("createStream", 4.7), result(4, amf::null(), amf::num(1)),
                    {"Stream created (txn_id=4)"}},
        CommandCase{"no txn", amf::str("createStream"), result(0, amf::null(), amf::num(1)),
                    {"Received command: createStream (txn_id=0)"}},
        CommandCase{"txn not a number", cat({amf::str("createStream"), amf::str("x")}),
                    result(0, amf::null(), amf::num(1)), {"Stream created (txn_id=0)"}},
        CommandCase{"name escaped", command("a\nb", 1), {}, {"Unhandled command: a\\nb"}}),
    [](const auto& info) {
        // GoogleTest doesn't accept spaces in parameterized test names, so "no txn" becomes
        // "no_txn". Names must still differ from each other after this replacement.
        std::string n = info.param.name;
        for (char& ch : n) {
            // The cast is needed because std::isalnum is undefined for negative values, which a
            // plain char may hold.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

struct IgnoredCase {
    std::string name;
    Bytes sent;
    // True expects exactly one error line for the command; false expects neither an error line nor
    // a "Received command" line.
    bool error_line;
};

class IgnoredCommandTest : public IngestCommandsTest, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredCommandTest, GetsNoReply) {
    connect();
    // connect() has just caused a "Received command" line of its own, which would otherwise be
    // counted below.
    logs.clear();
    client->send_command(GetParam().sent);
    // The wait also gives the server time to log, since the lines are collected only once right
    // after it.
    EXPECT_TRUE(client->silent_for(200ms));
    const auto lines = command_lines();
    if (GetParam().error_line) {
        // One line in total means that the command failed before a "Received command" line was
        // written for it.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Error handling AMF0 command: ", 0), 0u) << lines[0];
    } else {
        EXPECT_THAT(lines, IsEmpty());
    }
    // The connection reads on.
    client->send_command(command("createStream", 2));
    // Type 20 is an AMF0 command message, here the createStream result, so the bad command cost
    // neither the connection nor its place in the byte stream.
    EXPECT_EQ(client->read_message().type, 20);
}

// The first three bodies have no readable name and are dropped without a command line. The other
// three have a name of full length, but the transaction id is NaN or infinite, or the name is not
// valid UTF-8, and that is logged as an error. The command name is thus decoded strictly, while a
// stream key merely loses its bad bytes.
INSTANTIATE_TEST_SUITE_P(
    Parsing, IgnoredCommandTest,
    ::testing::Values(IgnoredCase{"number_first", cat({amf::num(1), amf::str("connect")}), false},
                      IgnoredCase{"two_bytes", hex("02 00"), false},
                      IgnoredCase{"name_past_end", hex("02 00 10 63 6F 6E"), false},
                      IgnoredCase{"nan_txn", command("connect", std::nan("")), true},
                      IgnoredCase{"infinite_txn", command("connect", std::numeric_limits<double>::infinity()), true},
                      IgnoredCase{"invalid_utf8_name", cat({hex("02 00 03 63 FF 6E"), amf::num(1)}), true}),
    [](const auto& info) { return info.param.name; });

// A row without a key expects no key callback at all, yet publishing must still be answered and
// logged.
struct PublishCase {
    std::string name;
    Bytes sent;
    std::optional<std::string> key;  // what on_stream_key receives
    std::string started_line;
};

class PublishTest : public IngestCommandsTest, public ::testing::WithParamInterface<PublishCase> {};

TEST_P(PublishTest, ReadsTheKeyAndAlwaysAnswers) {
    connect();
    client->send_command(GetParam().sent);
    EXPECT_EQ(client->read(kStreamBegin1.size()), kStreamBegin1);
    const ServerMessage start = client->read_message();
    EXPECT_EQ(start.stream_id, 1u);
    EXPECT_TRUE(log_eventually(GetParam().started_line));
    // The events are taken without a further wait, which relies on the key callback coming before
    // the awaited "Publishing started" line.
    const auto keys = recorder.of("key");
    if (GetParam().key) {
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0].key, *GetParam().key);
        EXPECT_EQ(keys[0].stream_id, "stream_1");
        // No captured line may contain the whole key. The masked form passes: "live_123_secret"
        // appears as ***cret.
        for (const auto& line : logs.messages()) EXPECT_EQ(line.find(*GetParam().key), std::string::npos) << line;
    } else {
        EXPECT_THAT(keys, IsEmpty());
    }
}

// The log shows *** and the last four characters of a longer key, so "abcde" becomes ***bcde. A
// key of four characters or fewer becomes ****, because its last four would be the whole key. An
// empty name is masked the same way but not passed on, and a missing or non-string name is logged
// as "live". An object in place of the null is stepped over.
INSTANTIATE_TEST_SUITE_P(
    Keys, PublishTest,
    ::testing::Values(
        PublishCase{"usual", command("publish", 5, {amf::null(), amf::str("live_123_secret"), amf::str("live")}),
                    "live_123_secret", "Publishing started: ***cret"},
        PublishCase{"short_key", command("publish", 5, {amf::null(), amf::str("abcd")}), "abcd",
                    "Publishing started: ****"},
        PublishCase{"empty_name", command("publish", 5, {amf::null(), amf::str("")}), std::nullopt,
                    "Publishing started: ****"},
        PublishCase{"three_values", command("publish", 5), std::nullopt, "Publishing started: live"},
        PublishCase{"number_name", command("publish", 5, {amf::null(), amf::num(7)}), std::nullopt,
                    "Publishing started: live"},
        PublishCase{"object_command", command("publish", 5, {amf::object({{"a", amf::num(1)}}), amf::str("k-12345")}),
                    "k-12345", "Publishing started: ***2345"},
        PublishCase{"invalid_utf8", command("publish", 5, {amf::null(), hex("02 00 06 61 62 FF 63 64 65")}),
                    "abcde", "Publishing started: ***bcde"}),
    [](const auto& info) { return info.param.name; });

// An exception from the key callback is logged and goes no further: stream begin and the publish
// status still go out, and the started line still carries the masked key.
TEST_F(IngestCommandsTest, FailingStreamKeyHandlerStillGetsPublishStart) {
    recorder.set_throw_on({"key"});
    connect();
    client->send_command(command("publish", 5, {amf::null(), amf::str("the-key-1"), amf::str("live")}));
    EXPECT_EQ(client->read(kStreamBegin1.size()), kStreamBegin1);
    EXPECT_EQ(client->read_message().stream_id, 1u);
    EXPECT_TRUE(log_eventually("Stream key handler failed: connection to the owner closed"));
    EXPECT_TRUE(log_eventually("Publishing started: ***ey-1"));
}

TEST_F(IngestCommandsTest, RepeatedCommandsAreAnsweredEachTime) {
    connect();
    // Each createStream gets its own transaction id back but the same stream id 1, so repeating
    // the command does not count the id up.
    for (double txn : {2.0, 3.0}) {
        client->send_command(command("createStream", txn));
        const ServerMessage m = client->read_message();
        EXPECT_EQ(m.body, cat({amf::str("_result"), amf::num(txn), amf::null(), amf::num(1)}));
    }
    connect();  // a second connect sends the whole sequence again
    EXPECT_TRUE(client->silent_for(100ms));
}

TEST_F(IngestCommandsTest, WindowSizeSentBeforeConnectIsTheOneAnnounced) {
    // Type 5 carries a window size, here 000F4240 = 1000000. It is sent before connect because the
    // announcement that answers connect must repeat this value instead of the default 2500000.
    client->send_message(2, 5, 0, 0, hex("000F4240"));
    client->send_command(command("connect", 1));
    const ServerMessage window = client->read_message();
    EXPECT_EQ(window.type, 5);
    EXPECT_EQ(window.body, hex("000F4240"));
    EXPECT_EQ(client->read_message().body, hex("002625A0 02"));  // peer bandwidth unchanged
}

TEST_F(IngestCommandsTest, MediaAndDataReachTheirCallbacksUnchanged) {
    // At 300 bytes this is longer than 128, the chunk size a connection starts with; at that size
    // the message spans three chunks of 128, 128 and 44 bytes.
    const Bytes video(300, 0x17);
    const Bytes audio = hex("AF 01 21 10");
    const Bytes data = cat({amf::str("onTextData"), amf::ecma(0, {})});
    client->send_message(6, 9, 1, 40, video);
    client->send_message(4, 8, 1, 42, audio);
    client->send_message(5, 18, 1, 0, data);
    // The data message was sent last, so once it has arrived the video and audio events are
    // recorded too.
    ASSERT_TRUE(recorder.wait_count("metadata", 1));
    const auto events = recorder.events();
    ASSERT_EQ(events.size(), 4u);  // connect first
    EXPECT_EQ(events[1].kind, "video");
    EXPECT_EQ(*events[1].payload, video);
    EXPECT_EQ(events[1].timestamp, 40u);
    EXPECT_EQ(events[2].kind, "audio");
    EXPECT_EQ(*events[2].payload, audio);
    EXPECT_EQ(events[2].timestamp, 42u);
    EXPECT_EQ(*events[3].payload, data);
    EXPECT_EQ(events[3].stream_id, "stream_1");
    // Only onMetaData is logged above debug: other data messages may come with every frame.
    EXPECT_TRUE(logs.contains("Received data message from OBS (" + std::to_string(data.size()) + " bytes)"));
    EXPECT_FALSE(logs.contains("Received metadata from OBS (" + std::to_string(data.size()) + " bytes)"));
    // The server runs on the loop's thread, so its statistics are fetched there and not read
    // directly from the test thread.
    const auto stats = loop.call([&] { return server->stats(); });
    EXPECT_EQ(stats.video_frames, 1u);
    EXPECT_EQ(stats.audio_frames, 1u);
    EXPECT_EQ(stats.packets_received, 3u);
    // Only payload bytes are counted, 300 + 4 + the data message, without chunk headers or the
    // handshake.
    EXPECT_EQ(stats.bytes_received, video.size() + audio.size() + data.size());
}

TEST_F(IngestCommandsTest, FailingMediaCallbackEndsOnlyThatMessage) {
    // The error text names a connection: the publisher is still healthy.
    recorder.set_throw_on({"video"});
    client->send_message(6, 9, 1, 0, hex("17 01"));
    client->send_message(6, 9, 1, 33, hex("27 01"));
    // The callback throws for both frames, and both are still recorded: the first failure did not
    // stop the second message from being read and delivered.
    ASSERT_TRUE(recorder.wait_count("video", 2));
    EXPECT_TRUE(log_eventually("Error at chunk 2: connection to the owner closed"));
    // A reply to a new command, together with no disconnect event, shows that the connection
    // outlived both errors.
    client->send_command(command("createStream", 2));
    EXPECT_EQ(client->read_message().type, 20);
    EXPECT_THAT(recorder.of("disconnect"), IsEmpty());
}

TEST_F(IngestCommandsTest, MessagesOfOtherTypesAreDroppedSilently) {
    for (std::uint8_t type : {3, 4, 6, 15, 16, 17, 19, 22, 7, 200}) client->send_message(3, type, 0, 0, hex("00000001 02"));
    // The video frame marks the end: messages are handled in order, so when it arrives the ten
    // before it have had their turn.
    client->send_message(6, 9, 1, 0, hex("17 01"));
    ASSERT_TRUE(recorder.wait_count("video", 1));
    EXPECT_THAT(recorder.kinds(), ElementsAre("connect", "video"));
    EXPECT_TRUE(client->silent_for(100ms));
    // Dropped messages count as received: ten from the loop plus the video frame make 11.
    EXPECT_EQ(loop.call([&] { return server->stats().packets_received; }), 11u);
}

}  // namespace
}  // namespace tarvolin::testing
