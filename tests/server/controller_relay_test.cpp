// Relay opening, the initial messages, and the rebuild of a lost relay, with
// fake relays that record what reaches them.

#include <algorithm>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "server/controller_harness.hpp"
#include "server/metadata/metadata_rewriter.hpp"

namespace tarvolin::testing {
using namespace tarvolin::controller;
namespace {

using Json = nlohmann::ordered_json;
using Access = ControllerTestAccess;

const SharedBytes kAacHeader = bytes_of({0xAF, 0x00, 0x12, 0x10});
// Enhanced one-track AAC sequence start on the VOD track (track id 1).
const SharedBytes kVodHeader = bytes_of({0x95, 0x00, 'm', 'p', '4', 'a', 0x01, 0x12, 0x10});
const SharedBytes kAacFrame = bytes_of({0xAF, 0x01, 0x21, 0x22});

// What a relay got, as "kind:size@ts" (metadata without a time).
std::vector<std::string> summary(const FakeRelay& relay) {
    std::vector<std::string> out;
    for (const auto& call : relay.media()) {
        std::string line = call.what + ":" + std::to_string(call.data ? call.data->size() : 0);
        if (call.what != "metadata") line += "@" + std::to_string(call.timestamp);
        out.push_back(line);
    }
    return out;
}

// The calls after the relay's last reconnect.
std::vector<RelayCall> since_reconnect(const FakeRelay& relay) {
    std::vector<RelayCall> out;
    for (const auto& call : relay.calls) {
        if (call.what == "reconnect") out.clear();
        else out.push_back(call);
    }
    return out;
}

std::vector<std::string> names_of(const std::vector<RelayCall>& calls) {
    std::vector<std::string> out;
    for (const auto& call : calls) {
        out.push_back(call.what + (call.what == "metadata" ? "" : "@" + std::to_string(call.timestamp)));
    }
    return out;
}

// A publisher with stored headers whose relay is open and idle.
void open_with_headers(ControllerHarness& h, const std::string& stream_id) {
    h.publish(stream_id);
    h.run(h.controller->_on_key_received(stream_id, "live_key"));
    h.video(stream_id, kAvcHeader, 0);
    h.audio(stream_id, kAacHeader, 0);
    h.audio(stream_id, kVodHeader, 0);
    h.metadata(stream_id);
}

TEST(ControllerRelay, OpeningSendsMetadataThenHeadersBeforeAnyFrame) {
    ControllerHarness h;
    open_with_headers(h, "stream_1");
    auto relay = h.relay_of("stream_1");
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->endpoint().server_url, std::string("rtmp://") + DEFAULT_INGEST_HOST + "/app");
    EXPECT_EQ(relay->endpoint().broadcast_key, "live_key");
    EXPECT_EQ(relay->endpoint().stream_id, 1);

    h.video("stream_1", kKeyFrame, 5000);
    h.audio("stream_1", kAacFrame, 5010);
    h.dispatch();
    EXPECT_EQ(summary(*relay), (std::vector<std::string>{"metadata:123", "video:7@0", "audio:4@0", "audio:9@0",
                                                         "video:6@0", "audio:4@10"}));
    // The direct mode sends the metadata rewritten for the VOD audio track
    // and keeps the stored bytes as they came.
    EXPECT_EQ(*relay->media()[0].data,
              metadata::MetadataRewriter::_modify_audio_track_metadata(*ControllerHarness::onmetadata()));
    EXPECT_EQ(*h.stream("stream_1")->stored.metadata, *ControllerHarness::onmetadata());
}

TEST(ControllerRelay, CustomTargetGetsPlainAacHeaderAndNeverTheEnhancedOne) {
    ControllerHarness h(ControllerHarness::custom_mode());
    h.publish("stream_1");
    h.video("stream_1", kAvcHeader, 0);
    // Track 0 one-track AAC: stored as sent, and converted into the AAC header.
    h.audio("stream_1", bytes_of({0x95, 0x00, 'm', 'p', '4', 'a', 0x00, 0x12, 0x10}), 0);
    h.metadata("stream_1");
    auto relay = h.relay_of("stream_1");
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->endpoint().server_url, "rtmp://127.0.0.1:1935/live");
    EXPECT_EQ(relay->endpoint().broadcast_key, "ckey");
    EXPECT_EQ(summary(*relay), (std::vector<std::string>{"metadata:37", "video:7@0", "audio:4@0"}));
    EXPECT_EQ(*relay->media()[2].data, *bytes_of({0xAF, 0x00, 0x12, 0x10}));
}

TEST(ControllerRelay, HeaderArrivingWhileConnectedIsSentAtOnceAndStored) {
    ControllerHarness h;
    open_with_headers(h, "stream_1");
    auto relay = h.relay_of("stream_1");
    const SharedBytes new_header = bytes_of({0x17, 0x00, 0x01, 0x02});
    h.video("stream_1", new_header, 7000);
    h.settle();
    EXPECT_EQ(relay->media().back().data, new_header);
    EXPECT_EQ(relay->media().back().timestamp, 0u);
    EXPECT_EQ(h.stream("stream_1")->stored.video_init, new_header);
    // Never buffered: nothing more is released.
    const auto sent = relay->media().size();
    h.dispatch();
    EXPECT_EQ(relay->media().size(), sent);
}

TEST(ControllerRelay, LostRelayIsRebuiltAtOnceWithHeadersFirstAndTimestampsFromZero) {
    logging::LogCapture logs;
    ControllerHarness h;
    open_with_headers(h, "stream_1");
    auto relay = h.relay_of("stream_1");
    h.video("stream_1", kKeyFrame, 1000);
    h.video("stream_1", kKeyFrame, 1040);
    h.dispatch();

    relay->lose_connection();
    h.video("stream_1", kKeyFrame, 1080);  // fails: the relay is now disconnected
    h.dispatch();
    ASSERT_TRUE(logs.contains("Twitch connection lost, attempting to reconnect (stream: stream_1)..."));
    h.settle();
    EXPECT_TRUE(Access::counters(*h.controller).relaying);
    EXPECT_TRUE(logs.contains("Successfully reconnected (stream: stream_1)"));

    h.audio("stream_1", kAacFrame, 9010);
    h.video("stream_1", kKeyFrame, 9033);
    h.audio("stream_1", kAacFrame, 9050);
    h.dispatch();
    const auto after = since_reconnect(*relay);
    // At delay 0 each frame leaves on arrival; the rebuilt relay resumes at
    // the keyframe, so the audio before it is not sent.
    EXPECT_EQ(names_of(after), (std::vector<std::string>{"video@0", "audio@0", "audio@0", "metadata", "video@0",
                                                         "audio@17"}));
    EXPECT_EQ(after[0].data, kAvcHeader);
    EXPECT_EQ(after[1].data, kAacHeader);
    EXPECT_EQ(after[2].data, kVodHeader);
    EXPECT_EQ(*after[3].data,
              metadata::MetadataRewriter::_modify_audio_track_metadata(*ControllerHarness::onmetadata()));
    for (const char* line : {"Resending video sequence header (stream: stream_1)",
                             "Resending AAC audio sequence header (stream: stream_1)",
                             "Resending Enhanced RTMP audio sequence header (stream: stream_1)",
                             "Resending metadata (stream: stream_1)"}) {
        EXPECT_TRUE(logs.contains(line)) << line;
    }
}

TEST(ControllerRelay, CustomRebuildResendsOnlyTheAacHeader) {
    ControllerHarness h(ControllerHarness::custom_mode());
    h.publish("stream_1");
    h.video("stream_1", kAvcHeader, 0);
    h.audio("stream_1", kAacHeader, 0);
    h.audio("stream_1", bytes_of({0x95, 0x00, 'm', 'p', '4', 'a', 0x00, 0x11, 0x90}), 0);
    h.metadata("stream_1");
    auto relay = h.relay_of("stream_1");
    relay->lose_connection();
    h.video("stream_1", kKeyFrame, 100);
    h.dispatch();
    h.settle();
    EXPECT_EQ(names_of(since_reconnect(*relay)), (std::vector<std::string>{"video@0", "audio@0", "metadata"}));
    EXPECT_EQ(*relay->media().back().data, *ControllerHarness::onmetadata());
}

TEST(ControllerRelay, FramesDuringARebuildNeverOvertakeTheHeaders) {
    ControllerHarness h;
    open_with_headers(h, "stream_1");
    auto relay = h.relay_of("stream_1");
    relay->connect_delay = std::chrono::milliseconds(30);
    relay->lose_connection();
    h.video("stream_1", kKeyFrame, 100);
    h.dispatch();
    // Frames keep coming while the relay reconnects, and just after.
    for (std::uint32_t ts = 133; ts < 3000; ts += 33) {
        h.video("stream_1", kKeyFrame, ts);
        h.dispatch();
    }
    h.settle(std::chrono::milliseconds(40));
    const auto after = since_reconnect(*relay);
    ASSERT_GE(after.size(), 5u);
    EXPECT_EQ(names_of({after.begin(), after.begin() + 5}),
              (std::vector<std::string>{"video@0", "audio@0", "audio@0", "metadata", "video@0"}));
    EXPECT_EQ(after[0].data, kAvcHeader);
}

TEST(ControllerRelay, FailedRebuildDropsTheRelayAndOpensAgainLater) {
    logging::LogCapture logs;
    ControllerHarness::Options options;
    options.config.relay_retry_seconds = 0.02;
    ControllerHarness h(options);
    open_with_headers(h, "stream_1");
    auto first = h.relay_of("stream_1");
    first->reconnect_result = false;
    first->lose_connection();
    h.video("stream_1", kKeyFrame, 100);
    h.dispatch();
    h.settle();
    EXPECT_TRUE(logs.contains("Failed to reconnect after all attempts (stream: stream_1)"));
    EXPECT_FALSE(Access::counters(*h.controller).relaying);
    EXPECT_NE(h.relay_of("stream_1"), first);
    EXPECT_EQ(first->call_names().back(), "disconnect");

    h.settle(std::chrono::milliseconds(60));
    auto second = h.relay_of("stream_1");
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(summary(*second), (std::vector<std::string>{"metadata:123", "video:7@0", "audio:4@0", "audio:9@0"}));
}

TEST(ControllerRelay, FailedOpeningIsRetriedWhileThePublisherStays) {
    logging::LogCapture logs;
    ControllerHarness::Options options;
    options.config.relay_retry_seconds = 0.02;
    ControllerHarness h(options);
    int attempts = 0;
    h.prepare_relay = [&](FakeRelay& relay) { relay.connect_result = ++attempts >= 3; };
    open_with_headers(h, "stream_1");
    // The retry timer is real: on a busy machine a retry may already have run
    // inside the opening. Each failed attempt is logged once.
    ASSERT_GE(attempts, 1);
    EXPECT_EQ(logs.count_containing("Failed to connect (stream: stream_1)"),
              static_cast<std::size_t>(std::min(attempts, 2)));
    h.settle(std::chrono::milliseconds(120));
    EXPECT_EQ(attempts, 3);
    ASSERT_TRUE(h.relay_of("stream_1"));
    EXPECT_EQ(logs.count_containing("Failed to connect (stream: stream_1)"), 2u);

    // Once the publisher has left, nothing tries again.
    h.refuse_url = "rtmp";
    h.run(h.relay_of("stream_1")->disconnect());
    h.run(h.controller->_on_disconnected("stream_1"));
    h.settle(std::chrono::milliseconds(60));
    EXPECT_EQ(attempts, 3);
    EXPECT_FALSE(h.any_job());
}

TEST(ControllerRelay, BadTargetUrlIsLoggedAndRetried) {
    logging::LogCapture logs;
    ControllerHarness::Options options = ControllerHarness::custom_mode("127.0.0.1:99999x/live");
    options.config.relay_retry_seconds = 0.02;
    ControllerHarness h(options);
    h.refuse_url = "99999x";
    h.publish("stream_1");
    h.metadata("stream_1");
    EXPECT_TRUE(logs.contains("Error connecting (stream: stream_1): bad target URL"));
    EXPECT_FALSE(h.relay_of("stream_1"));
    // The user fixes the target; the next attempt uses it.
    h.change_settings([](ControllerSettings& settings) { settings.custom_rtmp_server = "127.0.0.1:1935/live"; });
    h.settle(std::chrono::milliseconds(60));
    ASSERT_TRUE(h.relay_of("stream_1"));
    EXPECT_EQ(h.relay_of("stream_1")->endpoint().server_url, "rtmp://127.0.0.1:1935/live");
}

TEST(ControllerRelay, PublisherLeavingDuringAnOpeningLeavesNoRelay) {
    ControllerHarness h;
    h.prepare_relay = [](FakeRelay& relay) { relay.connect_delay = std::chrono::milliseconds(40); };
    h.publish("stream_1");
    h.run(h.controller->_on_key_received("stream_1", "k"));
    h.metadata("stream_1");
    ASSERT_EQ(h.made.size(), 1u);
    h.run(h.controller->_on_disconnected("stream_1"));
    h.settle(std::chrono::milliseconds(80));
    EXPECT_EQ(h.relay_count(), 0u);
    EXPECT_FALSE(h.any_job());
    EXPECT_FALSE(h.made[0]->connected);
    EXPECT_EQ(h.live_tasks(), 0);
}

TEST(ControllerRelay, NoOpeningWithoutKeySizeOrWhileOneIsInFlight) {
    logging::LogCapture logs;
    ControllerHarness h;
    h.run(h.controller->_on_connected("stream_1", "127.0.0.1:1"));
    h.metadata("stream_1");  // no picture size yet
    EXPECT_TRUE(h.made.empty());
    EXPECT_FALSE(logs.contains("Stream stream_1 orientation:"));
    h.sizes["stream_1"] = {1280, 720};
    h.metadata("stream_1");  // no key yet
    EXPECT_TRUE(h.made.empty());
    EXPECT_TRUE(logs.contains("Stream stream_1 orientation: horizontal (1280x720)"));

    h.prepare_relay = [](FakeRelay& relay) { relay.connect_delay = std::chrono::milliseconds(20); };
    h.run(h.controller->_on_key_received("stream_1", "k"));  // opens: the metadata is there
    h.run_plain([&] { h.controller->_on_meta_received("stream_1", ControllerHarness::onmetadata(), 0); });
    h.run_plain([&] { h.controller->_on_meta_received("stream_1", ControllerHarness::onmetadata(), 0); });
    h.settle(std::chrono::milliseconds(40));
    EXPECT_EQ(h.made.size(), 1u);
    EXPECT_TRUE(h.relay_of("stream_1"));
}

TEST(ControllerRelay, ShortMetadataIsRefusedAndNotStored) {
    logging::LogCapture logs;
    ControllerHarness h;
    h.publish("stream_1");
    h.metadata("stream_1", bytes_of({2, 0, 6, 'a', 'b', 'c', 'd', 'e', 'f'}));
    h.metadata("stream_1", share_bytes({}));
    EXPECT_TRUE(logs.contains("Invalid metadata received: 9 bytes (stream: stream_1)"));
    EXPECT_TRUE(logs.contains("Invalid metadata received: 0 bytes (stream: stream_1)"));
    ASSERT_TRUE(h.stream("stream_1"));
    EXPECT_FALSE(h.stream("stream_1")->stored.metadata);
}

TEST(ControllerRelay, MetadataForAConnectedRelayIsPassedOn) {
    logging::LogCapture logs;
    ControllerHarness h(ControllerHarness::custom_mode());
    auto relay = h.open_stream("stream_1");
    const SharedBytes update = share_bytes(metadata_test::cat(
        {metadata_test::header(1), metadata_test::entry("width", metadata_test::num(1280.0)), metadata_test::kEnd}));
    h.metadata("stream_1", update);
    EXPECT_EQ(relay->media().back().data, update);
    EXPECT_TRUE(logs.contains("Original metadata sent to existing connection (stream: stream_1)"));
    EXPECT_EQ(h.made.size(), 1u);
}

TEST(ControllerRelay, TwoPublishersOfAMultistreamTargetGetOrientedPaths) {
    ControllerHarness::Options options = ControllerHarness::custom_mode("rtmp://live.restream.io/live");
    options.config.multistream_domain_suffix = "restream.io";
    ControllerHarness h(options);
    h.publish("stream_1", 1920, 1080);
    h.publish("stream_2", 1080, 1920);
    h.metadata("stream_1");
    h.metadata("stream_2");
    ASSERT_TRUE(h.relay_of("stream_1") && h.relay_of("stream_2"));
    EXPECT_EQ(h.relay_of("stream_1")->endpoint().server_url, "rtmp://live.restream.io/horizontal");
    EXPECT_EQ(h.relay_of("stream_1")->endpoint().stream_id, 1);
    EXPECT_EQ(h.relay_of("stream_2")->endpoint().server_url, "rtmp://live.restream.io/vertical");
    EXPECT_EQ(h.relay_of("stream_2")->endpoint().stream_id, 2);
    EXPECT_EQ(h.relay_of("stream_2")->endpoint().broadcast_key, "ckey");
}

TEST(ControllerRelay, TargetUrlLinesCarryNeitherQueryNorUserInformationNorPathKey) {
    struct Case {
        const char* url;
        const char* sent;    // the relay itself still gets the whole URL
        const char* logged;  // in the "Connecting to forwarding target" line
    };
    const Case cases[] = {
        {"rtmp://user:hunter2@live.restream.io/live/app?token=s3cret",
         "rtmp://user:hunter2@live.restream.io/horizontal/app?token=s3cret", "rtmp://live.restream.io/horizontal/****"},
        {"rtmp://user:hunter2@relay.example/live/s3cret_path_key_9f3a?token=s3cret",
         "rtmp://user:hunter2@relay.example/live/s3cret_path_key_9f3a?token=s3cret", "rtmp://relay.example/live/***9f3a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        logging::LogCapture logs;
        ControllerHarness::Options options = ControllerHarness::custom_mode(c.url);
        options.config.multistream_domain_suffix = "restream.io";
        ControllerHarness h(options);
        h.publish("stream_1", 1920, 1080);
        h.metadata("stream_1");
        ASSERT_TRUE(h.relay_of("stream_1"));
        EXPECT_EQ(h.relay_of("stream_1")->endpoint().server_url, c.sent);
        if (std::string_view(c.sent) != c.url) {
            EXPECT_TRUE(logs.contains(std::string("Adjusted URL for horizontal stream: ") + c.logged));
        }
        EXPECT_EQ(logs.count_containing(std::string("Connecting to forwarding target: ") + c.logged + " (stream: stream_1"),
                  1u);
        for (const std::string& message : logs.messages()) {
            EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
            EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
        }
    }
}

TEST(ControllerRelay, DirectModeForwardsTheBufferedStreamAndHandsOverWhenItLeaves) {
    logging::LogCapture logs;
    ControllerHarness h;
    h.publish("stream_1");
    h.publish("stream_2", 720, 1280);
    h.run(h.controller->_on_key_received("stream_2", "k"));
    h.video("stream_2", kAvcHeader, 0);
    h.metadata("stream_2");  // stream_2 is not the buffered stream
    EXPECT_TRUE(h.made.empty());
    EXPECT_TRUE(logs.contains(
        "Skipping additional relay connection in Twitch direct mode (stream: stream_2, existing relays: [])"));
    h.metadata("stream_1");
    ASSERT_TRUE(h.relay_of("stream_1"));
    h.metadata("stream_2");
    EXPECT_TRUE(logs.contains(
        "Skipping additional relay connection in Twitch direct mode (stream: stream_2, existing relays: ['stream_1'])"));

    auto first = h.relay_of("stream_1");
    h.run(h.controller->_on_disconnected("stream_1"));
    h.settle();
    EXPECT_EQ(first->call_names().back(), "disconnect");
    EXPECT_TRUE(h.stream("stream_2")->buffer_running);  // the remaining stream's buffer runs now
    auto second = h.relay_of("stream_2");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->endpoint().stream_id, 2);
    EXPECT_EQ(summary(*second), (std::vector<std::string>{"metadata:123", "video:7@0"}));
    h.video("stream_2", kKeyFrame, 300);
    h.dispatch();
    EXPECT_EQ(summary(*second).back(), "video:6@0");
}

TEST(ControllerRelay, ASlowTargetMakesTheControllerDropFramesNotHoldThemAll) {
    logging::LogCapture logs;
    ControllerHarness h(ControllerHarness::custom_mode());
    // Held by a delay, the frames come out in one burst.
    h.controller->_change_delay(1000);
    auto relay = h.open_stream("stream_1");
    relay->send_delay = std::chrono::milliseconds(50);
    for (std::uint32_t i = 0; i < 9000; ++i) h.video("stream_1", kKeyFrame, i);
    h.clock.advance_ms(1000);
    h.dispatch();
    EXPECT_EQ(logs.count_containing("Forwarding target is not keeping up, dropping frames (stream: stream_1)"), 1u);
    EXPECT_LT(relay->sends_started, 10u);
    // The queue drains and the stream goes on.
    relay->send_delay = std::chrono::milliseconds(0);
    h.settle(std::chrono::milliseconds(200));
    const std::size_t sent = relay->media().size();
    EXPECT_GT(sent, 8000u);
    EXPECT_LT(sent, 8300u);
    h.video("stream_1", kKeyFrame, 9001);
    h.clock.advance_ms(1000);
    h.dispatch();
    EXPECT_EQ(relay->media().size(), sent + 1);
}

TEST(ControllerRelay, StopEndsOpeningsAndDisconnectsEveryRelay) {
    ControllerHarness h(ControllerHarness::custom_mode());
    h.publish("stream_1");
    h.metadata("stream_1");
    h.prepare_relay = [](FakeRelay& relay) { relay.connect_delay = std::chrono::milliseconds(200); };
    h.publish("stream_2", 720, 1280);
    h.metadata("stream_2");
    h.run(h.controller->stop());
    EXPECT_FALSE(h.made[0]->connected);
    EXPECT_FALSE(h.made[1]->connected);
    EXPECT_FALSE(h.any_job());
    EXPECT_EQ(h.live_tasks(), 0);
}

}  // namespace
}  // namespace tarvolin::testing
