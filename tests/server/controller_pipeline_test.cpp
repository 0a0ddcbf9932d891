// Publisher connections, intake and the delay controls of the controller,
// driven through its ingest callbacks with hand-dispatched buffers.

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "server/controller_harness.hpp"

namespace tarvolin::testing {
using namespace tarvolin::controller;
namespace {

using Access = ControllerTestAccess;

const SharedBytes kInterFrame = bytes_of({0x27, 0x01, 0x00, 0x00, 0x00, 0xBB});

std::int64_t video_received(const ControllerHarness& h, const std::string& id) {
    return h.buffer_of(id)->stats().video.frames_received;
}
std::int64_t audio_received(const ControllerHarness& h, const std::string& id) {
    return h.buffer_of(id)->stats().audio.frames_received;
}
bool connected(const ControllerHarness& h) { return h.controller->status_inputs().connected; }

TEST(ControllerConnections, ConnectAndLeaveTearTheStreamDown) {
    logging::LogCapture logs;
    ControllerHarness h(ControllerHarness::custom_mode());
    h.publish("stream_1");
    EXPECT_TRUE(connected(h));
    EXPECT_EQ(h.controller->mode(), "live");
    EXPECT_TRUE(logs.contains("Created new buffer for stream: stream_1 (delay: 0ms)"));
    EXPECT_TRUE(logs.contains("OBS connected from 127.0.0.1:50000 (stream: stream_1)"));
    h.metadata("stream_1");
    h.video("stream_1", kKeyFrame, 100);
    h.dispatch();
    ASSERT_TRUE(h.relay_of("stream_1"));
    auto relay = h.relay_of("stream_1");

    h.run(h.controller->_on_disconnected("stream_1"));
    EXPECT_TRUE(logs.contains("OBS disconnected (stream: stream_1)"));
    EXPECT_FALSE(connected(h));
    EXPECT_EQ(h.controller->mode(), "disconnected");
    // Nothing needs the departed stream's state any more: its record is
    // released, with its buffer, metadata, connected flag, relay and timeline.
    EXPECT_FALSE(h.stream("stream_1"));
    EXPECT_EQ(h.relay_count(), 0u);
    EXPECT_EQ(relay->call_names().back(), "disconnect");
}

TEST(ControllerConnections, ConnectedFollowsTheRemainingStreams) {
    ControllerHarness h(ControllerHarness::custom_mode());
    h.publish("stream_1");
    h.publish("stream_2", 720, 1280);
    h.run(h.controller->_on_disconnected("stream_1"));
    EXPECT_TRUE(connected(h));
    EXPECT_EQ(h.controller->mode(), "live");
    // A socket whose handshake failed: only the departure, nothing to tear down.
    h.run(h.controller->_on_disconnected("stream_9"));
    EXPECT_TRUE(connected(h));
    EXPECT_FALSE(h.buffer_of("stream_9"));
    h.run(h.controller->_on_disconnected("stream_2"));
    EXPECT_FALSE(connected(h));
    EXPECT_EQ(h.controller->mode(), "disconnected");
    EXPECT_EQ(Access::counters(*h.controller).fail_count, 0);
}

TEST(ControllerConnections, DirectModeRunsOneBufferAndCustomModeAll) {
    logging::LogCapture logs;
    {
        ControllerHarness direct;
        direct.publish("stream_1");
        direct.publish("stream_2");
        EXPECT_TRUE(logs.contains(
            "Skipping buffer dispatch thread for additional stream in Twitch direct mode (stream: stream_2)"));
        EXPECT_TRUE(direct.stream("stream_1")->buffer_running);
        EXPECT_FALSE(direct.stream("stream_2")->buffer_running);
        direct.video("stream_2", kKeyFrame, 10);
        EXPECT_EQ(video_received(direct, "stream_2"), 0);
        direct.video("stream_1", kKeyFrame, 10);
        EXPECT_EQ(video_received(direct, "stream_1"), 1);
    }
    ControllerHarness custom(ControllerHarness::custom_mode());
    custom.publish("stream_1");
    custom.publish("stream_2");
    custom.video("stream_2", kKeyFrame, 10);
    EXPECT_EQ(video_received(custom, "stream_2"), 1);
    EXPECT_TRUE(custom.stream("stream_1")->buffer_running);
    // No stream became the direct mode's buffered one: after a switch to
    // it, the next publisher's buffer runs.
    custom.change_settings([](ControllerSettings& settings) { settings.use_custom_rtmp = false; });
    custom.publish("stream_3");
    EXPECT_TRUE(custom.stream("stream_3")->buffer_running);
}

TEST(ControllerConnections, StreamKeyIsTakenOnlyInDirectMode) {
    logging::LogCapture logs;
    ControllerHarness direct;
    direct.run(direct.controller->_on_key_received("stream_1", "first"));
    direct.run(direct.controller->_on_key_received("stream_2", "second"));
    EXPECT_EQ(direct.controller->stream_key(), "second");
    EXPECT_TRUE(logs.contains("Stream key received from OBS (stream: stream_2)"));
    EXPECT_EQ(logs.count_containing("second"), 0u);

    ControllerHarness custom(ControllerHarness::custom_mode());
    custom.run(custom.controller->_on_key_received("stream_1", "obs-key"));
    EXPECT_EQ(custom.controller->stream_key(), "");
    EXPECT_TRUE(logs.contains(
        "OBS stream key received (ignored because custom RTMP mode is enabled) (stream: stream_1)"));
}

TEST(ControllerVideo, IntakeTable) {
    logging::LogCapture logs;
    ControllerHarness h(ControllerHarness::custom_mode());
    h.publish("stream_1");
    h.video("stream_1", bytes_of({0x17}), 0);
    h.video("stream_1", share_bytes({}), 0);
    EXPECT_TRUE(logs.contains("Invalid video data: 1 bytes (stream: stream_1)"));
    EXPECT_TRUE(logs.contains("Invalid video data: 0 bytes (stream: stream_1)"));
    EXPECT_EQ(video_received(h, "stream_1"), 0);

    h.video("stream_1", kAvcHeader, 0);
    EXPECT_TRUE(logs.contains("Video sequence header captured (7 bytes, codec=7, stream: stream_1)"));
    EXPECT_EQ(h.stream("stream_1")->stored.video_init, kAvcHeader);
    const SharedBytes hevc_start = bytes_of({0x90, 'h', 'v', 'c', '1', 0x01, 0x02});
    h.video("stream_1", hevc_start, 0);
    EXPECT_EQ(h.stream("stream_1")->stored.video_init, hevc_start);
    EXPECT_EQ(video_received(h, "stream_1"), 0);
    EXPECT_FALSE(logs.contains("Video sequence header sent to Twitch immediately (stream: stream_1)"));

    h.video("stream_1", kKeyFrame, 40);
    h.video("stream_1", kInterFrame, 73);
    h.video("stream_1", bytes_of({0x91, 'h', 'v', 'c', '1', 0x00}), 106);
    EXPECT_EQ(video_received(h, "stream_1"), 3);
}

TEST(ControllerAudio, IntakeWithAConnectedCustomRelay) {
    logging::LogCapture logs;
    ControllerHarness h(ControllerHarness::custom_mode());
    auto relay = h.open_stream("stream_1");
    ASSERT_TRUE(relay);

    h.audio("stream_1", bytes_of({0xAF, 0x00, 0x12, 0x10}), 0);
    h.settle();
    EXPECT_TRUE(logs.contains("AAC audio sequence header captured (4 bytes, stream: stream_1)"));
    EXPECT_TRUE(logs.contains("AAC audio sequence header sent to Twitch immediately (stream: stream_1)"));
    EXPECT_EQ(relay->media().back().what, "audio");

    h.audio("stream_1", bytes_of({0x95, 0x00, 'm', 'p', '4', 'a', 0x01, 0x12, 0x10}), 0);  // VOD track
    EXPECT_TRUE(logs.contains("Ignoring VOD track (track_id=1) for Restream (stream: stream_1)"));
    EXPECT_FALSE(h.stream("stream_1")->stored.audio_init_ex);

    h.audio("stream_1", bytes_of({0x95, 0x00, 'm', 'p', '4', 'a', 0x00, 0x11, 0x90}), 0);
    h.settle();
    EXPECT_TRUE(logs.contains(
        "Converted Enhanced RTMP sequence header to standard AAC (4 bytes, stream: stream_1, track_id=0)"));
    EXPECT_TRUE(logs.contains("Standard AAC sequence header sent to Restream immediately (stream: stream_1)"));
    EXPECT_EQ(*h.stream("stream_1")->stored.audio_init, *bytes_of({0xAF, 0x00, 0x11, 0x90}));
    EXPECT_EQ(h.stream("stream_1")->stored.audio_init_ex->size(), 9u);

    h.audio("stream_1", bytes_of({0x95, 0x01, 'm', 'p', '4', 'a', 0x00, 0x21, 0x22, 0x23}), 500);
    h.audio("stream_1", bytes_of({0x95, 0x01, 'O', 'p', 'u', 's', 0x00, 0x01}), 520);
    h.audio("stream_1", bytes_of({0x91, 'O', 'p', 'u', 's', 0x01}), 540);
    EXPECT_EQ(logs.count_containing("Dropping Enhanced RTMP audio that has no plain AAC form"), 1u);
    EXPECT_EQ(audio_received(h, "stream_1"), 1);
    h.dispatch();
    EXPECT_EQ(*relay->media().back().data, *bytes_of({0xAF, 0x01, 0x21, 0x22, 0x23}));

    h.audio("stream_1", bytes_of({0x82, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}), 560);  // legacy format 8
    h.audio("stream_1", bytes_of({0xAF}), 580);
    EXPECT_EQ(audio_received(h, "stream_1"), 3);
}

TEST(ControllerAudio, DirectModePassesEnhancedAudioThrough) {
    logging::LogCapture logs;
    ControllerHarness h;
    h.publish("stream_1");
    const SharedBytes vod_start = bytes_of({0x95, 0x00, 'm', 'p', '4', 'a', 0x01, 0x12, 0x10});
    h.audio("stream_1", vod_start, 0);
    EXPECT_EQ(h.stream("stream_1")->stored.audio_init_ex, vod_start);
    EXPECT_TRUE(logs.contains(
        "Sending Enhanced RTMP sequence header as-is for Twitch VOD support (stream: stream_1, track_id=1)"));
    h.audio("stream_1", bytes_of({0x95, 0x01, 'm', 'p', '4', 'a', 0x01, 0x21}), 20);
    h.audio("stream_1", bytes_of({0x95, 0x01, 'm', 'p', '4', 'a'}), 40);
    EXPECT_TRUE(logs.contains(
        "Sending Enhanced RTMP data packet as-is for Twitch VOD support (stream: stream_1, track_id=unknown)"));
    EXPECT_EQ(audio_received(h, "stream_1"), 2);
}

TEST(ControllerForwarding, FramesWithoutARelayAreDroppedWithASampledLine) {
    logging::LogCapture logs;
    ControllerHarness h(ControllerHarness::custom_mode());
    h.run(h.controller->_on_connected("stream_1", "127.0.0.1:1"));
    for (std::uint32_t i = 0; i < 150; ++i) h.video("stream_1", kKeyFrame, i * 33);
    h.dispatch();
    EXPECT_EQ(Access::tx_count(*h.controller), 150);
    EXPECT_EQ(logs.count_containing(
                  "Video not forwarded: stream_id=stream_1, has_relay=False, connected=False, loop=True"),
              2u);
    EXPECT_EQ(Access::counters(*h.controller).fail_count, 0);
}

TEST(ControllerDelay, ModeFollowsTheRunningBuffers) {
    logging::LogCapture logs;
    ControllerHarness h(ControllerHarness::custom_mode());
    h.controller->_change_delay(3000);
    EXPECT_EQ(h.controller->mode(), "disconnected");  // a delay without a publisher is no state of its own
    h.controller->_change_delay(0);
    EXPECT_EQ(h.controller->mode(), "disconnected");

    h.publish("stream_1");
    h.controller->_change_delay(5000);
    EXPECT_EQ(h.controller->mode(), "building_delay");
    EXPECT_TRUE(logs.contains("Delay set to 5000ms, mode: building_delay"));
    h.controller->_change_delay(5000);  // still building: not "delayed" yet
    EXPECT_EQ(h.controller->mode(), "building_delay");
    h.video("stream_1", kKeyFrame, 0);
    h.clock.advance_ms(5100);
    h.dispatch();
    h.video("stream_1", kKeyFrame, 5100);
    EXPECT_EQ(h.controller->mode(), "delayed");
    h.controller->_goto_live();
    EXPECT_EQ(h.controller->mode(), "live");
    EXPECT_TRUE(logs.contains("Delay set to 0ms, mode: live"));
}

TEST(ControllerDelay, NewBufferTakesTheDelayAndAStoppedOneNeverBuilds) {
    ControllerHarness h;
    h.controller->_change_delay(3000);
    h.publish("stream_1");
    EXPECT_EQ(h.buffer_of("stream_1")->delay_ms(), 3000);
    EXPECT_EQ(h.controller->mode(), "delayed");
    h.publish("stream_2");  // direct mode: not buffered
    h.controller->_change_delay(6000);
    h.video("stream_2", kKeyFrame, 0);  // the stopped buffer does not end the first one's build
    EXPECT_EQ(h.controller->mode(), "building_delay");
}

TEST(ControllerLifecycle, StartReportsATakenPortAndCanBeRetried) {
    logging::LogCapture logs;
    boost::asio::io_context other;
    boost::asio::ip::tcp::acceptor blocker(other, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ControllerHarness::Options options;
    options.config.ingest_port = blocker.local_endpoint().port();
    ControllerHarness h(options);
    h.run(h.controller->stop());
    const std::string address = "127.0.0.1:" + std::to_string(options.config.ingest_port);
    try {
        h.run(h.controller->start());
        ADD_FAILURE() << "start succeeded on a taken port";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Address already in use (" + address + ")");
    }
    EXPECT_FALSE(h.controller->running());
    EXPECT_TRUE(logs.contains("RTMP server error: Address already in use (" + address + ")"));
    // The status tells why from then on, not only the reply to a start.
    EXPECT_EQ(h.controller->status_inputs().ingest_error, "Address already in use (" + address + ")");
    blocker.close();
    h.run(h.controller->start());
    EXPECT_TRUE(h.controller->running());
    EXPECT_FALSE(h.controller->status_inputs().ingest_error);
    EXPECT_TRUE(logs.contains("Starting Tarvolin server on http://127.0.0.1:3000"));
    h.run(h.controller->start());
    EXPECT_EQ(logs.count_containing("Starting Tarvolin server on"), 2u);
    h.run(h.controller->stop());
    EXPECT_TRUE(logs.contains("Tarvolin server stopped"));
}

}  // namespace
}  // namespace tarvolin::testing
