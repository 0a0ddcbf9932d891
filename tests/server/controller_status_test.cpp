// The status as the controller feeds it: per-stream forwarding state (also
// while no relay exists), the session's frame counters, the kept streams and
// the session clock. Driven through the ingest callbacks with fake relays.

#include <malloc.h>

#include <optional>

#include <gtest/gtest.h>

#include "server/controller/status_report.hpp"
#include "server/controller_harness.hpp"

namespace tarvolin::testing {
using namespace tarvolin::controller;
namespace {

using Json = nlohmann::ordered_json;

Json status(ControllerHarness& h) {
    std::optional<ForwardCounters> last;
    std::int64_t gap = 0;
    return build_status_report(h.controller->status_inputs(), last, gap);
}

// The forwarding keys of the top level or of one "streams" entry.
void expect_forwarding(const Json& at, bool forwarding, const Json& failure, const Json& next_in) {
    EXPECT_EQ(at["is_forwarding"], forwarding) << at.dump();
    EXPECT_EQ(at["last_connection_error"], failure) << at.dump();
    EXPECT_EQ(at["next_attempt_in_seconds"], next_in) << at.dump();
}

TEST(ControllerStatus, NoPublisherIsDisconnectedWhateverTheDelay) {
    for (const bool after_broadcast : {false, true}) {
        SCOPED_TRACE(after_broadcast ? "delay left after a broadcast" : "delay set before any publisher");
        ControllerHarness h(ControllerHarness::custom_mode());
        h.controller->_change_delay(20000);
        if (after_broadcast) {
            h.open_stream("stream_1");
            h.run(h.controller->_on_disconnected("stream_1"));
        }
        const Json reply = status(h);
        EXPECT_EQ(reply["mode"], "disconnected");
        EXPECT_EQ(reply["overlay_mode"], "disconnected");
        EXPECT_EQ(reply["target_delay_ms"], 20000);
        EXPECT_EQ(reply["active_streams"], 0);
        EXPECT_EQ(reply["streams"], Json::array());
    }
}

// A first opening that fails: its reason and the next attempt show at the top
// and in the stream's entry, though no relay exists.
TEST(ControllerStatus, RefusedFirstOpeningShowsItsReasonAndNextAttempt) {
    struct Case {
        const char* name;
        bool thrown;
        const char* reason;
    };
    for (const Case& c : {Case{"refused by the target", false, "Failed to connect: Connection refused"},
                          Case{"the relay cannot be made", true, "bad target URL"}}) {
        SCOPED_TRACE(c.name);
        ControllerHarness h(ControllerHarness::custom_mode());
        if (c.thrown) h.refuse_url = "127.0.0.1";
        h.prepare_relay = [&](FakeRelay& relay) {
            relay.connect_result = false;
            relay.last_error = c.reason;
        };
        h.publish("stream_1");
        h.metadata("stream_1");
        const Json reply = status(h);
        EXPECT_EQ(reply["is_connected"], true);
        EXPECT_EQ(reply["mode"], "live");
        expect_forwarding(reply, false, c.reason, 2.0);
        EXPECT_EQ(reply["next_attempt_at"], h.clock.wall_seconds() + 2.0);
        ASSERT_EQ(reply["streams"].size(), 1u);
        EXPECT_EQ(reply["streams"][0]["stream_id"], "stream_1");
        expect_forwarding(reply["streams"][0], false, c.reason, 2.0);
    }
}

TEST(ControllerStatus, LostRelayShowsTheRebuildThenItsFailure) {
    ControllerHarness h(ControllerHarness::custom_mode());
    auto relay = h.open_stream("stream_1");
    expect_forwarding(status(h), true, nullptr, nullptr);

    relay->connect_delay = std::chrono::milliseconds(200);
    relay->reconnect_result = false;
    relay->last_error = "Handshake timeout";
    h.prepare_relay = [](FakeRelay& next) { next.connect_result = false; };
    relay->lose_connection();
    h.video("stream_1", kKeyFrame, 0);
    h.dispatch();
    Json reply = status(h);
    EXPECT_EQ(reply["is_reconnecting"], true);
    expect_forwarding(reply, false, "Handshake timeout", nullptr);

    for (int i = 0; i < 400 && h.relay_of("stream_1"); ++i) h.settle();
    reply = status(h);
    EXPECT_EQ(reply["is_reconnecting"], false);
    // The relay's series has made its five attempts: the next comes in 30 s.
    expect_forwarding(reply, false, "Handshake timeout", 30.0);
}

// Each canvas with its own state: the second one's refusal shows beside the
// first one's forwarding, which stays at the top.
TEST(ControllerStatus, TwoStreamsWithOneRefused) {
    ControllerHarness h(ControllerHarness::custom_mode());
    h.prepare_relay = [](FakeRelay& relay) {
        if (relay.endpoint().stream_id != 2) return;
        relay.connect_result = false;
        relay.last_error = "Already publishing";
    };
    h.open_stream("stream_1");
    h.open_stream("stream_2", 720, 1280);
    const Json reply = status(h);
    EXPECT_EQ(reply["active_streams"], 2);
    expect_forwarding(reply, true, nullptr, nullptr);
    ASSERT_EQ(reply["streams"].size(), 2u);
    expect_forwarding(reply["streams"][0], true, nullptr, nullptr);
    EXPECT_EQ(reply["streams"][1]["stream_id"], "stream_2");
    expect_forwarding(reply["streams"][1], false, "Already publishing", 2.0);
}

// Per-stream keys go by the message stream id as text; without one the
// custom key stands.
TEST(ControllerStatus, EachStreamPublishesWithItsOwnKeyWhenOneIsSet) {
    struct Case {
        const char* name;
        Json keys;
        const char* horizontal;
        const char* vertical;
    };
    for (const Case& c : {Case{"none set", Json::object(), "ckey", "ckey"},
                          Case{"both set", Json{{"1", "key-h"}, {"2", " key-v "}}, "key-h", "key-v"},
                          Case{"only the vertical", Json{{"2", "key-v"}}, "ckey", "key-v"}}) {
        SCOPED_TRACE(c.name);
        ControllerHarness h(ControllerHarness::custom_mode());
        ControllerSettings settings = h.controller->settings();
        settings.custom_stream_keys = c.keys;
        h.controller->set_settings(settings);
        EXPECT_EQ(h.open_stream("stream_1")->endpoint().broadcast_key, c.horizontal);
        EXPECT_EQ(h.open_stream("stream_2", 720, 1280)->endpoint().broadcast_key, c.vertical);
    }
}

std::int64_t frames_at_target(const FakeRelay& relay) {
    std::int64_t count = 0;
    for (const auto& call : relay.media()) count += call.what != "metadata" ? 1 : 0;
    return count;
}

// Sent counts what reached the target, frames passed on while a delay builds
// included; dropped is what was accepted and neither sent nor still held.
TEST(ControllerStatus, CountersAddUpOverABuildAndASwitch) {
    ControllerHarness h(ControllerHarness::custom_mode());
    auto relay = h.open_stream("stream_1");
    std::uint32_t ts = 0;
    auto frames = [&](int count) {
        for (int i = 0; i < count; ++i, ts += 100) {
            h.video("stream_1", kKeyFrame, ts);
            h.clock.advance_ms(100);
        }
        h.dispatch();
    };
    frames(5);
    h.controller->_change_delay(1000);
    frames(10);  // passed on during the build, which then switches
    frames(10);
    const Json reply = status(h);
    const buffer::BufferStats buffer = h.buffer_of("stream_1")->stats();
    EXPECT_EQ(reply["packets_received"], 25);
    // 5 live, 10 passed on during the build and replayed after the switch,
    // 1 more released since: 26 writes; 9 are still held.
    EXPECT_EQ(frames_at_target(*relay), 26);
    EXPECT_EQ(buffer.video.frames_buffered, 9);
    EXPECT_EQ(reply["packets_sent"], 26);
    EXPECT_EQ(reply["packets_dropped"], 0);
    EXPECT_EQ(reply["packet_loss_pct"], 0.0);

    // Without a relay nothing reaches the target: what is released is lost.
    relay->lose_connection();
    relay->reconnect_result = false;
    h.prepare_relay = [](FakeRelay& next) { next.connect_result = false; };
    h.controller->_goto_live();
    frames(5);
    const Json after = status(h);
    EXPECT_EQ(after["packets_received"], 30);
    EXPECT_EQ(after["packets_sent"], 26);
    // The 5 new frames are lost; the 9 held ones were skipped by the
    // streamer's choice (skip to live), not lost.
    EXPECT_EQ(after["packets_dropped"], 5);
    EXPECT_EQ(after["packet_loss_pct"], 16.7);
}

// A departed stream's buffer drops still count in the session (its stop
// clears the buffer's own count).
TEST(ControllerStatus, DropsOfADepartedStreamStillCount) {
    ControllerHarness::Options options;
    options.config.buffer_seconds = 1;
    ControllerHarness h(options);
    h.publish("stream_1");
    h.publish("stream_2");  // stays: the session goes on
    h.video("stream_1", kKeyFrame, 0);
    h.clock.advance_ms(1500);
    h.video("stream_1", kKeyFrame, 1500);  // the first is pruned
    h.dispatch();                          // the second has no relay to go to
    h.run(h.controller->_on_disconnected("stream_1"));
    const Json reply = status(h);
    EXPECT_EQ(reply["active_streams"], 1);
    EXPECT_EQ(reply["packets_received"], 2);
    EXPECT_EQ(reply["packets_sent"], 0);
    EXPECT_EQ(reply["packets_dropped"], 2);
}

// A new publisher that cuts the last session's drain short counts only its
// own frames: what the old drain still sent and what the cut dropped stay
// out of the new session, and the loss never passes 100 %.
TEST(ControllerStatus, ANewSessionLeavesOutTheDrainItCutShort) {
    ControllerHarness h(ControllerHarness::custom_mode());
    h.controller->_change_delay(1000);
    auto old_relay = h.open_stream("stream_1");
    std::uint32_t ts = 0;
    const auto run_ms = [&](const char* stream_id, int ms, bool sending) {
        for (int i = 0; i < ms; i += 40, ts += 40) {
            if (sending) h.video(stream_id, kKeyFrame, ts);
            h.clock.advance_ms(40);
            h.dispatch();
        }
    };
    run_ms("stream_1", 2000, true);
    h.run(h.controller->_on_disconnected("stream_1"));
    // The next publisher connects while the last second still airs, and the
    // drain goes on sending until the new relay opens towards the same target.
    const std::int64_t aired_before = frames_at_target(*old_relay);
    h.publish("stream_2");
    run_ms("stream_2", 200, false);
    const std::int64_t aired_in_new_session = frames_at_target(*old_relay) - aired_before;
    h.metadata("stream_2");
    ASSERT_FALSE(h.relay_of("stream_1"));  // the drain was cut
    run_ms("stream_2", 400, true);         // 10 frames, all held by the delay

    Json reply = status(h);
    EXPECT_EQ(aired_in_new_session, 5);  // the old drain sent in the new session
    EXPECT_EQ(reply["packets_received"], 10);
    EXPECT_EQ(reply["packets_sent"], 0);
    EXPECT_EQ(reply["packets_dropped"], 0);
    EXPECT_EQ(reply["packet_loss_pct"], 0.0);

    run_ms("stream_2", 1200, false);
    reply = status(h);
    EXPECT_EQ(reply["packets_received"], 10);
    EXPECT_EQ(reply["packets_sent"], 10);
    EXPECT_EQ(reply["packets_dropped"], 0);
}

// A target that stopped reading: the relay does not count as forwarding and
// says why; the frames behind the stall wait (neither sent nor lost) until
// the relay gives them up, and then they are lost.
TEST(ControllerStatus, FramesBehindAStalledTargetWaitUntilGivenUp) {
    ControllerHarness h(ControllerHarness::custom_mode());
    auto relay = h.open_stream("stream_1");
    relay->send_delay = std::chrono::milliseconds(400);  // the first send hangs
    relay->stall = "The target has not read for 6 s";
    for (std::uint32_t ts = 0; ts < 400; ts += 40) h.video("stream_1", kKeyFrame, ts);
    h.dispatch();

    Json reply = status(h);
    expect_forwarding(reply, false, "The target has not read for 6 s", nullptr);
    expect_forwarding(reply["streams"][0], false, "The target has not read for 6 s", nullptr);
    EXPECT_EQ(reply["packets_received"], 10);
    EXPECT_EQ(reply["packets_sent"], 0);
    EXPECT_EQ(reply["packets_dropped"], 0);

    // The relay gives up: the send fails, what waited is lost.
    relay->lose_connection();
    relay->stall.reset();
    relay->reconnect_result = false;
    h.settle(std::chrono::milliseconds(450));
    reply = status(h);
    EXPECT_EQ(reply["packets_sent"], 0);
    EXPECT_EQ(reply["packets_dropped"], 10);
    EXPECT_EQ(reply["packet_loss_pct"], 100.0);
}

// A client that only completes its handshake joins the live session; the
// clock restarts only with the first publisher of a new session.
TEST(ControllerStatus, SessionClockStartsWithTheFirstPublisherOnly) {
    ControllerHarness h(ControllerHarness::custom_mode());
    const double started = h.clock.wall_seconds();
    h.open_stream("stream_1");
    h.clock.advance_ms(10000);
    h.run(h.controller->_on_connected("stream_2", "127.0.0.1:50001"));
    Json reply = status(h);
    EXPECT_EQ(reply["start_time"], started);
    EXPECT_EQ(reply["uptime_seconds"], 10.0);

    h.run(h.controller->_on_disconnected("stream_2"));
    h.run(h.controller->_on_disconnected("stream_1"));
    h.clock.advance_ms(5000);
    h.publish("stream_3");
    reply = status(h);
    EXPECT_EQ(reply["start_time"], started + 15.0);
    EXPECT_EQ(reply["uptime_seconds"], 0.0);
}

// Many short sessions leave nothing behind: no kept stream, no memory.
// Heap bytes in use where the C library tells (glibc); none elsewhere.
std::optional<long long> heap_in_use() {
#if defined(__GLIBC__)
    return static_cast<long long>(mallinfo2().uordblks);
#else
    return std::nullopt;
#endif
}

TEST(ControllerStatus, ShortSessionsAreReleased) {
    ControllerHarness h;
    auto session = [&](int n) {
        const std::string id = "stream_" + std::to_string(n);
        h.publish(id);
        h.metadata(id);
        h.video(id, kKeyFrame, 0);
        h.dispatch();
        h.run(h.controller->_on_disconnected(id));
    };
    session(0);
    const std::optional<long long> baseline = heap_in_use();
    for (int n = 1; n <= 100; ++n) session(n);
    const Json reply = status(h);
    EXPECT_EQ(reply["active_streams"], 0);
    EXPECT_EQ(reply["streams"], Json::array());
    // No record is kept: neither a buffer nor stored metadata.
    EXPECT_TRUE(h.streams().empty());
    // Well under the few KB each session kept before.
    if (baseline) EXPECT_LT(*heap_in_use() - *baseline, 32 * 1024);
}

}  // namespace
}  // namespace tarvolin::testing
