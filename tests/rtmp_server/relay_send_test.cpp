// The relay's media and data writer against a scripted server: chunking
// around the 4096-byte chunk size, timestamps near the 3-byte limit, per-track
// rebasing that never goes below zero or backwards, counters and progress
// lines, metadata, the graceful disconnect, what the relay does with what
// the server sends while it publishes, and a target that stops reading.

#include <algorithm>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "common/write_batch.hpp"
#include "relay_test_peer.hpp"
#include "rtmp_server/relay/relay_progress.hpp"
#include "rtmp_server/relay/relay_forwarder.hpp"
#include "support/hex.hpp"

namespace tarvolin::relay {
namespace {

namespace asio = boost::asio;
using test::cat;
using test::from_hex;
using test::PeerScript;
using test::ScriptedRtmpServer;
using test::to_hex;
using C = wire::RtmpConstants;

// Drives a RelayForwarder against a ScriptedRtmpServer and compares what the server recorded,
// often byte for byte, with expectations written out by hand. The connected() helpers build and
// connect the pair, and the test then sends through the relay or makes the server act. Server and
// relay share one executor, so a test has to pause after sending before it looks at what arrived.
// Counters and the last error are read from the relay, and log lines are checked after the
// coroutine has ended.
Bytes filled(std::size_t n) {
    Bytes b(n);
    // The cast wraps at 256, so index 36 gives 253 and index 37 gives 4. As 7 is odd, the pattern
    // repeats only every 256 bytes, and a lost or extra byte shifts all that follows.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<Byte>(i * 7 + 1);
    return b;
}

// One frame, as a send takes it.
std::vector<RelayMedia> one_frame(Medium medium, std::size_t size, std::int64_t timestamp) {
    std::vector<RelayMedia> out;
    out.push_back({.medium = medium, .data = share_bytes(filled(size)), .timestamp = timestamp});
    return out;
}

// Type and size of each audio and video message received, in order.
using MediaSeen = std::vector<std::pair<std::uint8_t, std::size_t>>;
MediaSeen media_seen(const std::vector<test::PeerMessage>& messages) {
    MediaSeen out;
    for (const auto& m : messages) {
        if (m.message.header.type == C::MSG_VIDEO || m.message.header.type == C::MSG_AUDIO) {
            out.push_back({m.message.header.type, m.message.body.size()});
        }
    }
    return out;
}


// Members are destroyed in reverse order, so this reference to the relay is released before the
// server goes.
struct Connected {
    std::unique_ptr<ScriptedRtmpServer> server;
    std::shared_ptr<RelayForwarder> relay;
};

asio::awaitable<Connected> connected(asio::any_io_executor ex, std::uint32_t stream_id, PeerScript script,
                                     RelayOptions options) {
    Connected c;
    c.server = std::make_unique<ScriptedRtmpServer>(ex, std::move(script));
    c.relay = std::make_shared<RelayForwarder>(ex, c.server->url(), "key", stream_id, std::move(options));
    // ASSERT_TRUE would expand to a plain return, which a coroutine cannot contain. The tests
    // therefore use EXPECT and leave with co_return where going on would be pointless.
    EXPECT_TRUE(co_await c.relay->connect());
    co_return c;
}

PeerScript default_script() { return PeerScript{}; }
// Leaves the createStream answer without an id, so a test can see the relay's own stream id on the
// wire. The tests that use it pass 2, which differs from the usual 1.
PeerScript script_without_stream_id() {
    PeerScript s;
    s.create_stream_id.reset();
    return s;
}

// A relay publishing to a scripted server with the default script.
asio::awaitable<Connected> connected(asio::any_io_executor ex, std::uint32_t stream_id = 1) {
    // Not a coroutine itself: it passes on the awaitable of the four-argument overload, which owns
    // its arguments by value.
    return connected(ex, stream_id, PeerScript{}, test::quick_relay_options());
}

// Wire bytes of one media message as the test expects them.
struct WireCase {
    const char* name;
    bool video;
    std::size_t size;
    std::int64_t timestamp;  // after rebasing (the track's base is 0)
    // The fields are the basic header, 3 bytes of time, 3 of length, the type, and the stream id
    // in little-endian order. So 04 000028 001001 09 01000000 is chunk stream 4 at 40 ms, with
    // 4097 bytes of type 9 on stream 1.
    const char* header;      // first 12 (or 16) bytes
    // c4 means chunk format 3 on chunk stream 4, and c5 the same on 5. From time 0xFFFFFF upwards
    // the 4-byte extended time is repeated after it in each further chunk.
    const char* continuation;  // each further chunk's header, or "" when none
    // Body bytes per chunk. They must add up to size, because expected_wire copies exactly these
    // ranges; an empty body has no pieces and is sent as a header alone.
    std::vector<std::size_t> pieces;
};

// Expected bytes of the case's message: header, pieces, continuation headers.
Bytes expected_wire(const WireCase& c, const Bytes& body) {
    Bytes expected = from_hex(c.header);
    const Bytes cont = from_hex(c.continuation);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        // The first piece follows the full header directly, so only later pieces get a
        // continuation header. A 5000-byte body takes 12 + 4096 + 1 + 904 = 5013 bytes, or 5021
        // with the extended time in both headers.
        if (i > 0) expected.insert(expected.end(), cont.begin(), cont.end());
        expected.insert(expected.end(), body.begin() + offset, body.begin() + offset + c.pieces[i]);
        offset += c.pieces[i];
    }
    return expected;
}

class RelayWireForm : public ::testing::TestWithParam<WireCase> {};

TEST_P(RelayWireForm, CutsTheBodyAtTheChunkSize) {
    const auto& c = GetParam();
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto conn = co_await connected(ex);
        auto& server = conn.server;
        auto& relay = conn.relay;
        // A sequence header at 0 fixes the track's base at 0.
        const SharedBytes header = share_bytes(from_hex("af 00"));
        const Bytes body = filled(c.size);
        if (c.video) {
            EXPECT_TRUE(co_await relay->send_video(header, 0));
            EXPECT_TRUE(co_await relay->send_video(share_bytes(body), c.timestamp));
        } else {
            EXPECT_TRUE(co_await relay->send_audio(header, 0));
            EXPECT_TRUE(co_await relay->send_audio(share_bytes(body), c.timestamp));
        }
        const auto both_arrived = [&] { return server->messages_of_type(c.video ? C::MSG_VIDEO : C::MSG_AUDIO).size() >= 2; };
        EXPECT_TRUE(co_await test::until(both_arrived));
        const auto sent = server->messages_of_type(c.video ? C::MSG_VIDEO : C::MSG_AUDIO);
        EXPECT_EQ(sent.size(), 2u);
        if (sent.size() != 2) co_return;
        EXPECT_EQ(to_hex(sent[1].wire), to_hex(expected_wire(c, body)));
        EXPECT_EQ(sent[1].message.body, body);
        co_await relay->disconnect();
    });
}

// The sizes sit on both sides of a chunk boundary: 4096 fits one chunk, 4097 needs a second for
// one byte, and 200000 makes 48 full chunks plus 3392 bytes. The times do the same around
// 0xFFFFFF, the value at which the 3-byte field turns into a marker and the real time moves to the
// extended field.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayWireForm,
    ::testing::Values(
        WireCase{"one_chunk_exactly", true, 4096, 40, "04 000028 001000 09 01000000", "c4", {4096}},
        WireCase{"one_byte_more", true, 4097, 40, "04 000028 001001 09 01000000", "c4", {4096, 1}},
        WireCase{"two_full_chunks", true, 8192, 40, "04 000028 002000 09 01000000", "c4", {4096, 4096}},
        WireCase{"keyframe_size", true, 200000, 40, "04 000028 030d40 09 01000000", "c4",
                 {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096,
                  4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096,
                  4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 3392}},
        WireCase{"empty_body", true, 0, 40, "04 000028 000000 09 01000000", "c4", {}},
        WireCase{"audio_frame", false, 300, 23, "05 000017 00012c 08 01000000", "c5", {300}},
        WireCase{"audio_two_chunks", false, 4097, 23, "05 000017 001001 08 01000000", "c5", {4096, 1}},
        WireCase{"below_extended", true, 5000, 0xFFFFFE, "04 fffffe 001388 09 01000000", "c4", {4096, 904}},
        WireCase{"extended_at_marker", true, 5000, 0xFFFFFF, "04 ffffff 001388 09 01000000 00ffffff", "c4 00ffffff",
                 {4096, 904}},
        WireCase{"extended_above", true, 5000, 0x1000000, "04 ffffff 001388 09 01000000 01000000", "c4 01000000",
                 {4096, 904}},
        WireCase{"audio_extended", false, 4097, 0x1000000, "05 ffffff 001001 08 01000000 01000000", "c5 01000000",
                 {4096, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<std::int64_t> video_times() { return {5000, 5033, 4990, 5066}; }
std::vector<std::int64_t> audio_times() { return {4990, 5013, 4000}; }
std::vector<std::uint64_t> timestamps_of(const std::vector<test::PeerMessage>& messages) {
    std::vector<std::uint64_t> out;
    for (const auto& m : messages) out.push_back(m.message.header.timestamp);
    return out;
}
// With a base of 5000 the times become 0, 33, -10 and 66. The -10 lies behind the last time sent,
// so 33 is repeated.
std::vector<std::uint64_t> expected_video_wire_times() { return {0, 33, 33, 66}; }
// With a base of 4990 the last frame, at 4000, would come out at -990, so it repeats 23.
std::vector<std::uint64_t> expected_audio_wire_times() { return {0, 23, 23}; }

TEST(RelaySend, RebasesEachTrackAndNeverGoesBackwards) {
    logging::LogCapture cap;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto conn = co_await connected(ex, 2, script_without_stream_id(), test::quick_relay_options());
        auto& server = conn.server;
        auto& relay = conn.relay;
        const auto frame = share_bytes(from_hex("27 01 00 00 00"));
        for (std::int64_t ts : video_times()) EXPECT_TRUE(co_await relay->send_video(frame, ts));
        for (std::int64_t ts : audio_times()) EXPECT_TRUE(co_await relay->send_audio(frame, ts));
        EXPECT_EQ(relay->_timestamp_base_video(), 5000);
        EXPECT_EQ(relay->_timestamp_base_audio(), 4990);
        const auto all_arrived = [&] {
            return server->messages_of_type(C::MSG_VIDEO).size() >= video_times().size() &&
                   server->messages_of_type(C::MSG_AUDIO).size() >= audio_times().size();
        };
        EXPECT_TRUE(co_await test::until(all_arrived));
        for (const auto& m : server->messages_of_type(C::MSG_VIDEO)) {
            EXPECT_EQ(m.message.header.stream_id, 2u);
            EXPECT_EQ(m.message.csid, 4u);
        }
        for (const auto& m : server->messages_of_type(C::MSG_AUDIO)) EXPECT_EQ(m.message.csid, 5u);
        // A step back (4990 after 5033) repeats the last time instead.
        EXPECT_EQ(timestamps_of(server->messages_of_type(C::MSG_VIDEO)), expected_video_wire_times());
        EXPECT_EQ(timestamps_of(server->messages_of_type(C::MSG_AUDIO)), expected_audio_wire_times());
        EXPECT_EQ(relay->stats.video_frames, 4u);
        EXPECT_EQ(relay->stats.audio_frames, 3u);
        EXPECT_EQ(relay->stats.packets_sent, 7u);
        EXPECT_EQ(relay->stats.bytes_sent, 35u);

        // A new connection rebases both tracks again; counters go on.
        EXPECT_TRUE(co_await relay->connect());
        EXPECT_FALSE(relay->_timestamp_base_video().has_value());
        EXPECT_TRUE(co_await relay->send_video(frame, 9000));
        const auto fifth_arrived = [&] { return server->messages_of_type(C::MSG_VIDEO).size() > video_times().size(); };
        EXPECT_TRUE(co_await test::until(fifth_arrived));
        const auto after = server->messages_of_type(C::MSG_VIDEO);
        EXPECT_EQ(after.back().message.header.timestamp, 0u);
        EXPECT_EQ(relay->stats.video_frames, 5u);
        co_await relay->disconnect();
    });
    EXPECT_TRUE(cap.contains("Video timestamp base set to 5000"));
    EXPECT_TRUE(cap.contains("Audio timestamp base set to 4990"));
    EXPECT_TRUE(cap.contains("Video timestamp base set to 9000"));
}

TEST(RelaySend, TimestampBeyondThirtyTwoBitsFailsAndDisconnects) {
    logging::LogCapture cap;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto conn = co_await connected(ex);
        auto& relay = conn.relay;
        const auto frame = share_bytes(from_hex("17 01"));
        EXPECT_TRUE(co_await relay->send_video(frame, 0));
        // This is 2 to the power of 32, one more than the 4-byte extended time can hold. The base
        // of 0 set by the frame before means that rebasing does not bring it back into range.
        EXPECT_FALSE(co_await relay->send_video(frame, 4294967296));
        EXPECT_FALSE(relay->is_connected());
        EXPECT_EQ(relay->last_connection_error().value_or(""), "Unexpected error: timestamp 4294967296 does not fit 32 bits");
        EXPECT_FALSE(co_await relay->send_audio(frame, 0));  // refused at once now
        // The frame that failed is not counted. The audio frame refused above adds no error line
        // either, so a single one is expected below.
        EXPECT_EQ(relay->stats.video_frames, 1u);
    });
    EXPECT_EQ(cap.messages("rtmp_server", "ERROR"),
              (std::vector<std::string>{"Unexpected error sending video: timestamp 4294967296 does not fit 32 bits"}));
}

TEST(RelaySend, LogsProgressEveryHundredVideoAndTwoHundredAudioFrames) {
    logging::LogCapture cap;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto conn = co_await connected(ex);
        auto& relay = conn.relay;
        const auto frame = share_bytes(from_hex("27 01"));
        // Video goes first in each round, so when the 100th video frame is logged only 99 audio
        // frames have been counted.
        for (int i = 0; i < 200; ++i) {
            EXPECT_TRUE(co_await relay->send_video(frame, i * 33));
            EXPECT_TRUE(co_await relay->send_audio(frame, i * 23));
        }
        co_await relay->disconnect();
    });
    // The time shown is that of the frame that triggered the line: 99 * 33 = 3267, 199 * 33 = 6567
    // and 199 * 23 = 4577. At 200 the video line comes first because its frame is sent first.
    const std::vector<std::string> expected{"[Forwarder] Sent 100 video frames, 99 audio frames to Twitch (ts=3267)",
                                            "[Forwarder] Sent 200 video frames, 199 audio frames to Twitch (ts=6567)",
                                            "[Forwarder] Sent 200 audio frames to Twitch (ts=4577)"};
    std::vector<std::string> progress;
    for (const auto& m : cap.messages("rtmp_server", "INFO"))
        if (m.starts_with("[Forwarder]")) progress.push_back(m);
    EXPECT_EQ(progress, expected);
}

// Fits a 5000-byte body only, because the length 001388 is fixed in the header. The body is cut
// after 4096 bytes, and c4 introduces the remaining 904.
Bytes expected_metadata_wire(const Bytes& data) {
    return cat({from_hex("04 000000 001388 12 01000000"), Bytes(data.begin(), data.begin() + 4096), from_hex("c4"),
                Bytes(data.begin() + 4096, data.end())});
}

TEST(RelaySend, MetadataGoesOutOnChunkStreamFourAtTimeZero) {
    logging::LogCapture cap;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        RelayForwarder idle(ex, "rtmp://127.0.0.1:1/live", "k");
        EXPECT_FALSE(co_await idle.send_metadata(share_bytes(from_hex("02 0000"))));
        EXPECT_FALSE(co_await idle.send_video(share_bytes(from_hex("17 01")), 0));

        auto conn = co_await connected(ex);
        auto& server = conn.server;
        auto& relay = conn.relay;
        EXPECT_TRUE(co_await relay->send_video(share_bytes(from_hex("17 01")), 700));
        const Bytes data = filled(5000);
        EXPECT_TRUE(co_await relay->send_metadata(share_bytes(data)));
        const auto metadata_arrived = [&] { return !server->messages_of_type(C::MSG_DATA_AMF0).empty(); };
        EXPECT_TRUE(co_await test::until(metadata_arrived));
        const auto meta = server->messages_of_type(C::MSG_DATA_AMF0);
        EXPECT_EQ(meta.size(), 1u);
        if (meta.empty()) co_return;
        EXPECT_EQ(to_hex(meta[0].wire), to_hex(expected_metadata_wire(data)));
        EXPECT_EQ(relay->stats.packets_sent, 1u);  // metadata is not counted
        co_await relay->disconnect();
    });
    EXPECT_EQ(cap.messages("rtmp_server", "WARNING"),
              (std::vector<std::string>{"Cannot send metadata: not connected to Twitch"}));
    EXPECT_TRUE(cap.contains("Sending metadata to Twitch (5000 bytes)"));
    EXPECT_TRUE(cap.contains("Metadata sent successfully"));
}

// A data message that travels with the media is rebased like the audio,
// never goes backwards, is not counted as a frame and is not logged above
// debug.
TEST(RelaySend, DataMessagesFollowTheAudiosTimeline) {
    logging::LogCapture cap;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto conn = co_await connected(ex);
        auto& server = conn.server;
        auto& relay = conn.relay;
        EXPECT_TRUE(co_await relay->send_audio(share_bytes(from_hex("AF 01 21")), 1000));
        EXPECT_TRUE(co_await relay->send_data(share_bytes(from_hex("02 0001 61")), 1023));
        std::vector<RelayMedia> batch;
        batch.push_back({.medium = Medium::data, .data = share_bytes(from_hex("02 0001 62")), .timestamp = 1010});
        batch.push_back({.medium = Medium::data, .data = share_bytes(from_hex("02 0001 63")), .timestamp = 1100});
        EXPECT_EQ(co_await relay->send_media(std::move(batch)), 2u);
        const auto three_arrived = [&] { return server->messages_of_type(C::MSG_DATA_AMF0).size() >= 3; };
        EXPECT_TRUE(co_await test::until(three_arrived));
        const auto data = server->messages_of_type(C::MSG_DATA_AMF0);
        EXPECT_EQ(data.size(), 3u);
        if (data.size() != 3u) co_return;
        std::vector<std::uint64_t> stamps;
        for (const auto& m : data) {
            stamps.push_back(m.message.header.timestamp);
            EXPECT_EQ(m.message.csid, 4u);
            EXPECT_EQ(m.message.header.stream_id, 1u);
        }
        EXPECT_EQ(stamps, (std::vector<std::uint64_t>{23, 23, 100}));
        EXPECT_EQ(to_hex(data[1].message.body), "02 00 01 62");
        EXPECT_EQ(relay->stats.packets_sent, 1u);  // the audio frame only
        co_await relay->disconnect();
    });
    for (const auto& record : cap.records()) {
        if (record.level != "DEBUG") EXPECT_EQ(record.message.find("ata"), std::string::npos) << record.message;
    }
}

// However many ask at once, a publication is ended once.
TEST(RelayDisconnect, ConcurrentDisconnectsEndThePublicationOnce) {
    logging::LogCapture cap;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto conn = co_await connected(ex);
        auto& server = conn.server;
        auto relay = conn.relay;
        asio::co_spawn(ex, [relay]() -> asio::awaitable<void> { co_await relay->disconnect(); }, asio::detached);
        co_await test::pause_ms(1);
        co_await relay->disconnect();
        const auto closed = [&] { return server->client_closed(); };
        EXPECT_TRUE(co_await test::until(closed));
        const auto names = server->command_names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "FCUnpublish"), 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), "deleteStream"), 1);
    });
    EXPECT_EQ(cap.count_containing("Disconnected from Twitch (graceful)"), 1u);
}

TEST(RelayDisconnect, SendsFcUnpublishAndDeleteStreamThenCloses) {
    logging::LogCapture cap;
    std::string long_key(5000, 'k');
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        {
            auto conn = co_await connected(ex, 1);
        auto& server = conn.server;
        auto& relay = conn.relay;
            co_await relay->disconnect();
            EXPECT_FALSE(relay->is_connected());
            EXPECT_FALSE(relay->stats.is_connected);
            const auto closed = [&] { return server->client_closed(); };
            EXPECT_TRUE(co_await test::until(closed));
            const auto* fc = server->command("FCUnpublish");
            const auto* del = server->command("deleteStream");
            EXPECT_TRUE(fc && del);
            if (!fc || !del) co_return;
            EXPECT_EQ(to_hex(fc->wire), to_hex(from_hex("03 000000 00001e 14 00000000 02 000b 4643556e7075626c697368 "
                                                         "00 0000000000000000 05 02 0003 6b6579")));
            EXPECT_EQ(del->wire.size(), 46u);
            EXPECT_EQ(to_hex(del->wire), to_hex(from_hex("03 000000 000022 14 00000000 02 000c 64656c65746553747265616d "
                                                          "00 0000000000000000 05 00 3ff0000000000000")));
            EXPECT_TRUE(server->client_closed());
            // A second disconnect only clears the flags.
            co_await relay->disconnect();
        }
        // A key longer than the chunk size goes out in continuation chunks.
        // No createStream answer: the relay's own stream id 2 stays.
        ScriptedRtmpServer server(ex, script_without_stream_id());
        auto relay = std::make_shared<RelayForwarder>(ex, server.url(), long_key, 2, test::quick_relay_options());
        EXPECT_TRUE(co_await relay->connect());
        co_await relay->disconnect();
        const auto closed = [&] { return server.client_closed(); };
        EXPECT_TRUE(co_await test::until(closed));
        const auto* fc = server.command("FCUnpublish");
        EXPECT_TRUE(fc != nullptr);
        if (fc) {
            EXPECT_EQ(fc->wire.size(), 12u + 5027u + 1u);
            EXPECT_EQ(fc->wire[12 + 4096], 0xC3);
        }
        const auto* del = server.command("deleteStream");
        EXPECT_TRUE(del && to_hex(del->message.body).ends_with("00 40 00 00 00 00 00 00 00"));
    });
    EXPECT_EQ(cap.count_containing("Disconnected from Twitch (graceful)"), 2u);
    EXPECT_EQ(cap.count_containing("Sent FCUnpublish"), 2u);
    EXPECT_EQ(cap.count_containing("Sent deleteStream"), 2u);
}

TEST(RelayPublishing, AnswersPingsAndWindowMessagesWhilePublishing) {
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto conn = co_await connected(ex);
        auto& server = conn.server;
        auto& relay = conn.relay;
        server->send(wire::control_message(C::MSG_USER_CONTROL, wire::user_control_body(6, 0x01020304)));
        server->send(wire::control_message(C::MSG_WINDOW_ACK_SIZE, wire::window_ack_size_body(5000000)));
        // A message kind the relay does not keep is read and dropped.
        server->send(
            wire::FramedMessage({.csid = 6, .type = C::MSG_VIDEO, .stream_id = 1}, filled(300000), 128).to_bytes());
        co_await test::pause_ms(200);
        EXPECT_TRUE(relay->is_connected());
        const auto pongs = server->messages_of_type(C::MSG_USER_CONTROL);
        EXPECT_EQ(pongs.size(), 1u);
        if (!pongs.empty()) {
            EXPECT_EQ(to_hex(pongs[0].wire), to_hex(from_hex("02 000000 000006 04 00000000 0007 01020304")));
        }
        const auto acks = server->messages_of_type(C::MSG_WINDOW_ACK_SIZE);
        EXPECT_EQ(acks.size(), 1u);
        if (!acks.empty()) {
            EXPECT_EQ(to_hex(acks[0].message.body), "00 4c 4b 40");
        }
        co_await relay->disconnect();
    });
}

// A target that repeats its control messages without end gets them answered,
// but logged once each and summed up in one line when the connection ends.
TEST(RelayPublishing, AControlMessageFloodIsLoggedOnceThenCounted) {
    constexpr int kRounds = 200;
    constexpr int kPerRound = 100;
    logging::LogCapture cap(spdlog::level::info);
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto conn = co_await connected(ex);
        auto& server = conn.server;
        auto& relay = conn.relay;
        cap.clear();
        const Bytes three = cat({wire::control_message(C::MSG_WINDOW_ACK_SIZE, wire::window_ack_size_body(5000000)),
                                 wire::control_message(C::MSG_SET_PEER_BW, wire::set_peer_bandwidth_body(5000000)),
                                 wire::control_message(C::MSG_SET_CHUNK_SIZE, wire::set_chunk_size_body(4096))});
        for (int round = 0; round < kRounds; ++round) {
            Bytes batch;
            for (int i = 0; i < kPerRound; ++i) batch.insert(batch.end(), three.begin(), three.end());
            server->send(std::move(batch));
            co_await test::pause_ms(1);
        }
        const std::size_t expected_acks = 2u * kRounds * kPerRound;
        EXPECT_TRUE(co_await test::until(
            [&] { return server->messages_of_type(C::MSG_WINDOW_ACK_SIZE).size() >= expected_acks; }));
        EXPECT_TRUE(relay->is_connected());
        co_await relay->disconnect();
    });
    EXPECT_EQ(cap.count_containing("Forwarder: window ack size"), 1u);
    EXPECT_EQ(cap.count_containing("Forwarder: peer bandwidth"), 1u);
    EXPECT_EQ(cap.count_containing("Forwarder: server chunk size set to"), 1u);
    const std::string repeats = std::to_string(kRounds * kPerRound - 1);
    EXPECT_TRUE(cap.contains("Forwarder: repeated control messages not logged again: server chunk size x" + repeats +
                             ", window ack size x" + repeats + ", peer bandwidth x" + repeats));
    std::size_t log_bytes = 0;
    for (const auto& record : cap.records()) log_bytes += record.line.size() + 1;
    EXPECT_LT(log_bytes, 10u * 1024);
}

struct LossCase {
    const char* name;
    // Ends the publishing from the server's side. The test does nothing else to the connection, so
    // the loss can only be noticed by reading.
    std::function<void(ScriptedRtmpServer&)> act;
    // Must match the relay's last error exactly and also close the warning line.
    const char* reason;
};

class RelayLosesTarget : public ::testing::TestWithParam<LossCase> {};

// Noticed by the relay's reader within a second, without waiting for a write.
TEST_P(RelayLosesTarget, MarksTheRelayDisconnectedWithTheReason) {
    const auto& c = GetParam();
    logging::LogCapture cap;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto conn = co_await connected(ex);
        auto& relay = conn.relay;
        const auto start = std::chrono::steady_clock::now();
        c.act(*conn.server);
        // Polls for at most two seconds, so a relay that notices nothing fails the checks below
        // and does not hang the test. The limit really asked for is the one second checked after
        // the loop.
        while (relay->is_connected() && std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
            co_await test::pause_ms(5);
        EXPECT_FALSE(relay->is_connected());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(relay->last_connection_error().value_or(""), c.reason);
        EXPECT_FALSE(co_await relay->send_video(share_bytes(from_hex("17 01")), 0));
    });
    // Exactly one warning is expected, so the send refused after the loss must not add another.
    EXPECT_EQ(cap.messages("rtmp_server", "WARNING"),
              std::vector<std::string>{std::string("Forwarder: lost connection to target: ") + c.reason});
}

INSTANTIATE_TEST_SUITE_P(Table, RelayLosesTarget,
                         ::testing::Values(LossCase{"connection_closed", [](ScriptedRtmpServer& s) { s.drop(); },
                                                    "Connection closed by server"},
                                           LossCase{"error_status",
                                                    [](ScriptedRtmpServer& s) {
                                                        s.send(test::command_message(
                                                            wire::amf0::status_body(wire::amf0::Object{
                                                                {"level", "error"},
                                                                {"code", "NetStream.Publish.Failed"},
                                                                {"description", "Stream ended by admin"}}),
                                                            1));
                                                    },
                                                    "Server error: Stream ended by admin"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RelayPublishing, ATargetThatStopsReadingMakesSendsFail) {
    logging::LogCapture cap;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        RelayOptions options = test::quick_relay_options();
        // Shortens the time a send may wait for the socket to take its data, so the test fails the
        // send after half a second of standstill.
        options.timeouts.drain = 0.5;
        auto conn = co_await connected(ex, 1, default_script(), options);
        auto& server = conn.server;
        auto& relay = conn.relay;
        // The connection stays open but the server takes nothing more, so data piles up in the
        // socket buffers.
        server->stop_reading();
        const auto frame = share_bytes(filled(200000));
        bool failed = false;
        std::int64_t ts = 0;
        const auto start = std::chrono::steady_clock::now();
        // The first frames can still succeed while the buffers have room, so the loop keeps
        // sending until one fails. The bound of 1000 frames, 200 MB in all, only stops a relay
        // that never fails.
        for (int i = 0; i < 1000 && !failed; ++i) failed = !(co_await relay->send_video(frame, ts += 33));
        EXPECT_TRUE(failed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_FALSE(relay->is_connected());
        // The relay reports the standstill as a connection error and disconnects, so it does not
        // stay half open.
        EXPECT_EQ(relay->last_connection_error().value_or(""), "Connection error: Connection timed out");
    });
    EXPECT_EQ(cap.messages("rtmp_server", "WARNING"),
              (std::vector<std::string>{"Connection error sending video: Connection timed out"}));
}

// A target that stops reading without closing is named within 6 s of its
// last read, however much its socket buffers still take, and given up after
// 10 s; while it reads at a broadcast's pace, the relay never counts as
// stalled.
TEST(RelayPublishing, ATargetThatStopsReadingIsNamedWithinSixSecondsAndGivenUpAfterTen) {
    logging::LogCapture cap;
    std::optional<double> noticed_after;
    double given_up_after = 0;
    std::optional<double> stalled_while_reading;
    std::string reason;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto conn = co_await connected(ex, 1, default_script(), test::quick_relay_options());
        auto relay = conn.relay;
        // About 5 Mbit/s: 20 KB every 33 ms, sent by a task of its own (its
        // sends block once the buffers are full).
        auto sending = std::make_shared<bool>(true);
        auto sender_done = std::make_shared<bool>(false);
        asio::co_spawn(
            ex,
            [relay, sending, sender_done]() -> asio::awaitable<void> {
                const auto frame = share_bytes(filled(20000));
                std::int64_t ts = 0;
                while (*sending && co_await relay->send_video(frame, ts += 33)) co_await test::pause_ms(33);
                *sender_done = true;
            },
            asio::detached);
        const auto started = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(5500)) {
            if (!stalled_while_reading) stalled_while_reading = relay->stalled_for();
            co_await test::pause_ms(50);
        }
        conn.server->stop_reading();
        const auto stopped = std::chrono::steady_clock::now();
        while (!relay->stalled_for() && std::chrono::steady_clock::now() - stopped < std::chrono::seconds(9)) {
            co_await test::pause_ms(20);
        }
        if (const auto stalled = relay->stalled_for()) {
            noticed_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
            reason = stall_text(*stalled);
        }
        EXPECT_TRUE(relay->is_connected());  // not given up yet: what was sent waits
        // Given up after 10 s without progress: the waiting send fails.
        const auto given_up = [&] { return !relay->is_connected(); };
        EXPECT_TRUE(co_await test::until(given_up, std::chrono::seconds(8)));
        given_up_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
        const auto sender_done_now = [&] { return *sender_done; };
        EXPECT_TRUE(co_await test::until(sender_done_now, std::chrono::seconds(2)));
        EXPECT_EQ(relay->last_connection_error().value_or(""), "The target has not read for 10 s");
        *sending = false;
        conn.server->drop();
    });
    EXPECT_FALSE(stalled_while_reading.has_value());
    ASSERT_TRUE(noticed_after.has_value());
    EXPECT_GE(*noticed_after, 4.5);
    EXPECT_LT(*noticed_after, 6.0);
    EXPECT_EQ(reason, "The target has not read for 5 s");
    EXPECT_GE(given_up_after, 9.5);
    EXPECT_LT(given_up_after, 11.0);
    EXPECT_EQ(cap.messages("rtmp_server", "WARNING"),
              std::vector<std::string>{"Forwarder: lost connection to target: The target has not read for 10 s"});
}

// Senders in flight together never interleave their chunks on the wire.
TEST(RelaySend, ConcurrentSendersKeepEachMessageWhole) {
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto conn = co_await connected(ex);
        auto& server = conn.server;
        auto& relay = conn.relay;
        int done = 0;
        for (int i = 0; i < 20; ++i) {
            asio::co_spawn(ex, [relay = relay, i]() -> asio::awaitable<bool> {
                if (i % 2) co_return co_await relay->send_audio(share_bytes(filled(5000)), i);
                co_return co_await relay->send_video(share_bytes(filled(9000)), i);
            }, [&done](std::exception_ptr, bool ok) { done += ok ? 1 : 0; });
        }
        const auto all_sent = [&] { return done == 20; };
        EXPECT_TRUE(co_await test::until(all_sent));
        const auto all_arrived = [&] {
            return server->messages_of_type(C::MSG_VIDEO).size() + server->messages_of_type(C::MSG_AUDIO).size() >= 20;
        };
        EXPECT_TRUE(co_await test::until(all_arrived));
        EXPECT_EQ(server->messages_of_type(C::MSG_VIDEO).size(), 10u);
        EXPECT_EQ(server->messages_of_type(C::MSG_AUDIO).size(), 10u);
        for (const auto& m : server->messages_of_type(C::MSG_AUDIO)) EXPECT_EQ(m.message.body, filled(5000));
        co_await relay->disconnect();
    });
}

// One gathered send: small frames in one write, and a batch larger than the
// socket takes at once, which the flusher finishes. Every message arrives
// whole, in order, rebased per track.
TEST(RelaySend, AGatheredSendDeliversEveryMessageWholeAndInOrder) {
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto conn = co_await connected(ex);
        auto& server = conn.server;
        auto& relay = conn.relay;
        std::vector<RelayMedia> batch;
        std::vector<std::pair<std::uint8_t, std::uint64_t>> expected;  // type, wire time
        for (int i = 0; i < 40; ++i) {
            const bool video = i % 3 != 2;
            const std::size_t size = i < 4 ? 300 + i : (video ? 150'000 : 2'000);
            batch.push_back({.medium = video ? Medium::video : Medium::audio,
                             .data = share_bytes(filled(size)),
                             .timestamp = 1000 + i * 10});
        }
        // Each track's first message is its base.
        for (int i = 0; i < 40; ++i) {
            const bool video = i % 3 != 2;
            expected.push_back({video ? C::MSG_VIDEO : C::MSG_AUDIO, static_cast<std::uint64_t>(i * 10 - (video ? 0 : 20))});
        }
        const std::vector<RelayMedia> sent_batch = batch;
        EXPECT_EQ(co_await relay->send_media(std::move(batch)), 40u);
        EXPECT_EQ(relay->stats.packets_sent, 40u);
        const auto all_arrived = [&] {
            return server->messages_of_type(C::MSG_VIDEO).size() + server->messages_of_type(C::MSG_AUDIO).size() >= 40;
        };
        EXPECT_TRUE(co_await test::until(all_arrived));
        std::vector<std::pair<std::uint8_t, std::uint64_t>> arrived;
        std::size_t next = 0;
        for (const auto& m : server->messages()) {
            if (m.message.header.type != C::MSG_VIDEO && m.message.header.type != C::MSG_AUDIO) continue;
            arrived.push_back({m.message.header.type, m.message.header.timestamp});
            if (next < sent_batch.size()) EXPECT_EQ(m.message.body, *sent_batch[next].data) << next;
            ++next;
        }
        EXPECT_EQ(arrived, expected);
        // One message the wire cannot carry fails the whole send.
        std::vector<RelayMedia> bad;
        bad.push_back({.medium = Medium::video, .data = share_bytes(filled(10)), .timestamp = 2000});
        bad.push_back({.medium = Medium::video, .data = share_bytes(filled(10)), .timestamp = 4294967296 + 1000});
        EXPECT_EQ(co_await relay->send_media(std::move(bad)), 0u);
        EXPECT_FALSE(relay->is_connected());
        co_await relay->disconnect();
    });
}

// A send without a wait goes out at once onto a connection that has written
// all it was given; while a message larger than the socket takes is still
// being written it declines and sends nothing, and send_media, which waits,
// keeps the order.
TEST(RelaySend, ASendWithoutAWaitWritesAtOnceOnlyOntoAConnectionThatHasWrittenAll) {
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto conn = co_await connected(ex);
        auto& server = conn.server;
        auto& relay = conn.relay;
        auto first = one_frame(Medium::video, 300, 1000);
        EXPECT_EQ(relay->send_media_now(first), std::optional<std::size_t>(1));
        auto large = one_frame(Medium::video, 12'000'000, 1010);
        EXPECT_EQ(relay->send_media_now(large), std::optional<std::size_t>(1));
        auto declined = one_frame(Medium::audio, 200, 1020);
        EXPECT_EQ(relay->send_media_now(declined), std::nullopt);
        EXPECT_EQ(relay->stats.packets_sent, 2u);
        EXPECT_EQ(co_await relay->send_media(one_frame(Medium::audio, 200, 1030)), 1u);
        auto after = one_frame(Medium::video, 300, 1040);
        EXPECT_EQ(relay->send_media_now(after), std::optional<std::size_t>(1));
        const auto all_arrived = [&] { return media_seen(server->messages()).size() >= 4; };
        EXPECT_TRUE(co_await test::until(all_arrived));
        EXPECT_EQ(media_seen(server->messages()),
                  (MediaSeen{{C::MSG_VIDEO, 300}, {C::MSG_VIDEO, 12'000'000}, {C::MSG_AUDIO, 200}, {C::MSG_VIDEO, 300}}));
        co_await relay->disconnect();
    });
}

// Inside a write batch sends without a wait are taken, not declined, and
// leave together at the batch's end in their order; what the socket then
// does not take waits as any unwritten rest does.
TEST(RelaySend, SendsWithoutAWaitInsideAWriteBatchLeaveInOrderAtItsEnd) {
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto conn = co_await connected(ex);
        auto& server = conn.server;
        auto& relay = conn.relay;
        {
            WriteBatch writes;
            auto video = one_frame(Medium::video, 300, 1000);
            EXPECT_EQ(relay->send_media_now(video), std::optional<std::size_t>(1));
            auto audio = one_frame(Medium::audio, 200, 1000);
            EXPECT_EQ(relay->send_media_now(audio), std::optional<std::size_t>(1));
            auto large = one_frame(Medium::video, 12'000'000, 1010);
            EXPECT_EQ(relay->send_media_now(large), std::optional<std::size_t>(1));
        }
        // The socket took only part of the large message: its rest waits.
        auto declined = one_frame(Medium::audio, 200, 1020);
        EXPECT_EQ(relay->send_media_now(declined), std::nullopt);
        EXPECT_EQ(co_await relay->send_media(one_frame(Medium::audio, 200, 1030)), 1u);
        const auto all_arrived = [&] { return media_seen(server->messages()).size() >= 4; };
        EXPECT_TRUE(co_await test::until(all_arrived));
        EXPECT_EQ(media_seen(server->messages()),
                  (MediaSeen{{C::MSG_VIDEO, 300}, {C::MSG_AUDIO, 200}, {C::MSG_VIDEO, 12'000'000}, {C::MSG_AUDIO, 200}}));
        EXPECT_EQ(relay->stats.packets_sent, 4u);
        co_await relay->disconnect();
    });
}

}  // namespace
}  // namespace tarvolin::relay
