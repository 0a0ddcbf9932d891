// What the per-stream records promise through their order and their defaults:
// the position rule and the status count follow the order in which buffers
// were made, the status and the direct mode's skip line the order in which
// relays were entered; metadata may come before a stream has a buffer; a
// stream never seen and one seen but not connected are treated alike.

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "server/api/control_api.hpp"
#include "server/controller_harness.hpp"

namespace tarvolin::testing {
using namespace tarvolin::controller;
namespace {

using Json = nlohmann::ordered_json;

Json status_of(ControllerHarness& h) { return api::ControlApi(*h.controller).status_snapshot(); }

// Direct mode, no picture sizes: the stream that takes over when the buffered
// one leaves opens as horizontal whatever its position among the buffers, and
// its metadata may have been stored before its buffer was made.
TEST(ControllerStreams, PositionFollowsBufferCreationNotFirstSight) {
    logging::LogCapture logs;
    ControllerHarness h;
    h.metadata("stream_3");  // before stream_3 has a buffer: stored, nothing else
    EXPECT_FALSE(h.buffer_of("stream_3"));
    EXPECT_TRUE(h.made.empty());
    for (const char* id : {"stream_1", "stream_2", "stream_3"}) h.run(h.controller->_on_connected(id, "127.0.0.1:1"));
    h.run(h.controller->_on_key_received("stream_1", "k"));
    std::vector<std::string> order;
    for (const auto& [id, state] : h.streams()) {
        if (state.buffer) order.push_back(id);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"stream_1", "stream_2", "stream_3"}));

    h.run(h.controller->_on_disconnected("stream_2"));  // not the buffered stream: nothing takes over
    EXPECT_TRUE(h.made.empty());
    h.run(h.controller->_on_disconnected("stream_1"));
    h.settle();
    EXPECT_TRUE(logs.contains("Forwarding remaining stream in Twitch direct mode (stream: stream_3)"));
    EXPECT_TRUE(logs.contains("Stream stream_3 orientation (fallback): horizontal"));
    auto relay = h.relay_of("stream_3");
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->endpoint().stream_id, 1);
    // The metadata stored before the buffer existed is the opening's first message.
    ASSERT_EQ(relay->media().size(), 1u);
    EXPECT_EQ(relay->media()[0].what, "metadata");
}

TEST(ControllerStreams, StatusCountsKeptStreamsAndNoStreamWithoutABuffer) {
    ControllerHarness h(ControllerHarness::custom_mode());
    h.metadata("stream_5");  // metadata only: no buffer, not a stream of the status
    h.publish("stream_1");
    h.publish("stream_2", 720, 1280);
    h.video("stream_1", kKeyFrame, 0);
    h.video("stream_2", kKeyFrame, 0);
    h.video("stream_2", kKeyFrame, 40);
    h.dispatch();
    h.run(h.controller->_on_disconnected("stream_1"));
    const Json status = status_of(h);
    // The departed stream is released; its frames still count in the session.
    EXPECT_EQ(status["active_streams"], 1);
    EXPECT_EQ(status["packets_received"], 3);
    EXPECT_EQ(status["packets_sent"], 0);  // no relay: none reached a target
    EXPECT_EQ(status["packets_dropped"], 3);
}

// Custom mode: stream_2's relay is entered before stream_1's although stream_1's
// buffer came first; a relay entered again goes last. The status's top keys
// are the first stream's whatever the relay order.
TEST(ControllerStreams, StatusAndSkipLineFollowRelayEntryOrder) {
    logging::LogCapture logs;
    ControllerHarness::Options options = ControllerHarness::custom_mode();
    options.config.relay_retry_seconds = 0.02;
    ControllerHarness h(options);
    h.publish("stream_1");
    h.publish("stream_2", 720, 1280);
    h.metadata("stream_2");
    h.metadata("stream_1");
    auto second = h.relay_of("stream_2");
    auto first = h.relay_of("stream_1");
    ASSERT_TRUE(first && second);
    first->last_error = "error of stream_1";
    second->last_error = "error of stream_2";
    EXPECT_EQ(status_of(h)["last_connection_error"], "error of stream_1");
    EXPECT_EQ(status_of(h)["streams"][1]["last_connection_error"], "error of stream_2");

    // Switched to the direct mode, a third stream finds both relays, listed in entry order.
    h.change_settings([](ControllerSettings& settings) { settings.use_custom_rtmp = false; });
    h.controller->set_stream_key("k");
    h.publish("stream_3");
    h.metadata("stream_3");
    EXPECT_TRUE(logs.contains("Skipping additional relay connection in Twitch direct mode (stream: stream_3, "
                              "existing relays: ['stream_2', 'stream_1'])"));
    h.run(h.controller->_on_disconnected("stream_3"));
    h.change_settings([](ControllerSettings& settings) { settings.use_custom_rtmp = true; });

    // stream_2's relay is lost and cannot be rebuilt; the opening after the
    // pause enters a new relay, after stream_1's.
    h.prepare_relay = [](FakeRelay& relay) { relay.last_error = "error of the new relay"; };
    second->reconnect_result = false;
    second->lose_connection();
    h.video("stream_2", kKeyFrame, 100);
    h.dispatch();
    h.settle(std::chrono::milliseconds(60));
    ASSERT_TRUE(h.relay_of("stream_2"));
    ASSERT_NE(h.relay_of("stream_2"), second);
    EXPECT_EQ(status_of(h)["last_connection_error"], "error of stream_1");
    EXPECT_EQ(status_of(h)["streams"][1]["last_connection_error"], "error of the new relay");
    first->lose_connection();
    first->connect_delay = std::chrono::hours(1);  // its rebuild stays under way
    h.video("stream_1", kKeyFrame, 100);
    h.dispatch();
    EXPECT_EQ(status_of(h)["is_reconnecting"], true);
    EXPECT_EQ(status_of(h)["last_connection_error"], "error of stream_1");
}

// A stream whose buffer a frame made (its publisher not connected), one never
// seen, and one whose publisher has left: none opens a relay.
TEST(ControllerStreams, AbsentAndFalseConnectedAreAlike) {
    ControllerHarness h(ControllerHarness::custom_mode());
    h.sizes["stream_1"] = {1280, 720};
    h.video("stream_1", kAvcHeader, 0);
    ASSERT_TRUE(h.buffer_of("stream_1"));
    h.metadata("stream_1");
    h.sizes["stream_9"] = {1280, 720};
    h.metadata("stream_9");
    EXPECT_TRUE(h.made.empty());
    EXPECT_FALSE(h.buffer_of("stream_9"));

    // The publisher that leaves is the only connected one, whatever the
    // frame-made stream_1 holds.
    h.publish("stream_2");
    h.run(h.controller->_on_disconnected("stream_2"));
    EXPECT_FALSE(h.controller->status_inputs().connected);
    h.metadata("stream_2");
    EXPECT_TRUE(h.made.empty());

    // Once connected, stream_1 opens with the header its frame stored.
    h.run(h.controller->_on_connected("stream_1", "127.0.0.1:1"));
    h.metadata("stream_1");
    ASSERT_TRUE(h.relay_of("stream_1"));
    EXPECT_EQ(h.relay_of("stream_1")->media()[1].data, kAvcHeader);
}

}  // namespace
}  // namespace tarvolin::testing
