// The status report computed from fake snapshots: key order, totals, the
// interval forwarding-loss state across requests, the percentage rule and
// the counter conversion.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "server/controller/controller_mode.hpp"
#include "server/controller/status_report.hpp"

namespace tarvolin::controller {
namespace {

using Json = nlohmann::ordered_json;

// ordered_json iterates in insertion order, so comparing this list with an expected one checks the
// order of the keys as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

const std::vector<std::string> kBaseKeys = {
    "is_connected",     "is_running",       "mode",           "overlay_mode",       "target_delay_ms",
    "current_delay_ms", "is_building",      "packets_received", "packets_sent",     "packets_dropped",
    "packets_lost_total", "forward_gap_packets", "packet_loss_pct", "bytes_received", "bytes_sent",
    "video_frames",     "audio_frames",     "buffer_duration_ms", "start_time",       "uptime_seconds",
    "version",          "is_forwarding",    "twitch_server",  "forward_server",     "use_custom_rtmp",
    "has_stream_key",   "active_streams",   "draining",       "drain_remaining_ms"};

// Present in every reply since the first stream's forwarding state is shown
// also when no relay exists.
const std::vector<std::string> kKeys = [] {
    // Copies kBaseKeys, so it has to stay below it: namespace-scope objects with dynamic
    // initialization are set up in order of definition within a source file. The appended keys
    // stand last in the reply, with the streams array closing it.
    std::vector<std::string> keys = kBaseKeys;
    for (const char* k : {"is_reconnecting", "reconnect_attempts", "last_connection_error", "forward_packets_sent",
                          "forward_bytes_sent", "next_attempt_at", "next_attempt_in_seconds", "streams"})
        keys.push_back(k);
    return keys;
}();

// The clock is part of the inputs, so time-based figures are reproducible. With now at
// 1'700'000'100.5, a start at 1'700'000'000.0 gives an uptime of exactly 100.5 seconds.
StatusInputs base_inputs() {
    StatusInputs in;
    in.version = "3.3.0";
    in.ingest_url = "rtmp://live.twitch.tv/app";
    in.forward_server_url = "rtmp://live.twitch.tv/app";
    in.now = 1'700'000'100.5;
    return in;
}

buffer::BufferStats buffer_with(std::int64_t video_sent, std::int64_t audio_sent) {
    buffer::BufferStats b;
    b.video.frames_sent = video_sent;
    b.audio.frames_sent = audio_sent;
    b.video.is_running = true;
    return b;
}

// The connected flag matters: relays without it are left out of the forwarding sums and cannot
// provide an interval baseline. packets_sent also accepts text, fractions and null, which the
// conversion test below uses.
RelaySnapshot connected_relay(std::int64_t packets_sent, std::int64_t bytes_sent = 0) {
    RelaySnapshot r;
    r.is_connected = true;
    r.packets_sent = packets_sent;
    r.bytes_sent = bytes_sent;
    return r;
}

// Goes over the top-level values by type instead of by name, so a numeric key added later must
// also start at zero or be treated separately here. With no relay in the inputs no baseline may be
// stored, which the last check on the optional confirms.
TEST(StatusReport, BeforeAnyPublisherEverythingIsZero) {
    std::optional<ForwardCounters> last;
    std::int64_t gap = 0;
    Json reply = build_status_report(base_inputs(), last, gap);
    for (const auto& item : reply.items()) {
        const Json& v = item.value();
        if (v.is_number()) {
            EXPECT_EQ(v, 0) << item.key();
        }
    }
    // JSON comparison treats 0 and 0.0 as equal, so the loop above cannot tell them apart. The
    // percentage has to be a float even at zero, because it is then written as 0.0 and not as 0.
    EXPECT_TRUE(reply["packet_loss_pct"].is_number_float());
    EXPECT_TRUE(reply["start_time"].is_null());
    EXPECT_EQ(reply["mode"], "disconnected");
    EXPECT_EQ(reply["overlay_mode"], "disconnected");
    EXPECT_EQ(reply["is_forwarding"], false);
    EXPECT_TRUE(reply["last_connection_error"].is_null());
    EXPECT_TRUE(reply["next_attempt_at"].is_null());
    EXPECT_EQ(reply["streams"], Json::array());
    EXPECT_EQ(keys_of(reply), kKeys);
    EXPECT_FALSE(last);
}

// A departed publisher whose buffer still airs what it holds: the report
// says so, for as long as the longest drain has left.
TEST(StatusReport, TellsWhileAStreamDrainsAndForHowLong) {
    // The top-level time is the longest drain, not the sum: 1200 and 800 give 1200, not 2000. One
    // draining stream is enough to set the flag, even though the first stream is not draining.
    StatusInputs in = base_inputs();
    in.streams = {StreamSnapshot{.stream_id = "stream_1"}, StreamSnapshot{.stream_id = "stream_2"},
                  StreamSnapshot{.stream_id = "stream_3"}};
    in.streams[1].drain = {true, 1200};
    in.streams[2].drain = {true, 800};
    std::optional<ForwardCounters> last;
    std::int64_t gap = 0;
    Json reply = build_status_report(in, last, gap);
    EXPECT_EQ(reply["draining"], true);
    EXPECT_EQ(reply["drain_remaining_ms"], 1200);
    EXPECT_EQ(reply["streams"][0]["draining"], false);
    EXPECT_EQ(reply["streams"][1]["drain_remaining_ms"], 1200);
    EXPECT_EQ(drain_status_json({true, 800}), (Json{{"draining", true}, {"drain_remaining_ms", 800}}));
    // An inactive drain reports 0 even when its structure still holds 800, so a stale remainder
    // never shows beside a false flag.
    EXPECT_EQ(drain_status_json({false, 800}), (Json{{"draining", false}, {"drain_remaining_ms", 0}}));
}

// Publishers turned away at the ingest's connection limit are told once it
// has happened, and only then.
// A reason that names only the step that failed comes with what it means
// and what to check; the relay's own texts lead and other reasons stay as
// they are.
TEST(StatusReport, TerseFailureReasonsSayWhatToCheck) {
    struct Case {
        const char* reason;
        std::vector<const char*> mentions;
    };
    for (const Case& c : {Case{"Handshake failed", {"not answer as an RTMP server", "port", "rtmps://"}},
                          Case{"Connect command failed", {"application", "server URL"}},
                          Case{"Connection timed out", {"port", "an rtmps:// address on a plain RTMP port"}},
                          Case{"Connection refused", {}},
                          Case{"The target has not read for 7 s", {}}}) {
        SCOPED_TRACE(c.reason);
        StatusInputs in = base_inputs();
        StreamSnapshot stream;
        stream.stream_id = "stream_1";
        stream.last_failure = c.reason;
        in.streams = {stream};
        std::optional<ForwardCounters> last;
        std::int64_t gap = 0;
        const Json reply = build_status_report(in, last, gap);
        const std::string top = reply["last_connection_error"].get<std::string>();
        EXPECT_EQ(reply["streams"][0]["last_connection_error"], top);
        EXPECT_TRUE(top.starts_with(c.reason)) << top;
        if (c.mentions.empty()) EXPECT_EQ(top, c.reason);
        for (const char* mention : c.mentions) EXPECT_NE(top.find(mention), std::string::npos) << top;
    }
}

TEST(StatusReport, TellsOfPublishersRefusedAtTheConnectionLimit) {
    StatusInputs in = base_inputs();
    std::optional<ForwardCounters> last;
    std::int64_t gap = 0;
    EXPECT_FALSE(build_status_report(in, last, gap).contains("refused_publishers"));
    in.refused_publishers = 3;
    EXPECT_EQ(build_status_report(in, last, gap)["refused_publishers"], 3);
}

// A failed start of the RTMP server is told while it lasts, and only then.
TEST(StatusReport, TellsWhyTheRtmpServerDidNotStart) {
    StatusInputs in = base_inputs();
    std::optional<ForwardCounters> last;
    std::int64_t gap = 0;
    EXPECT_FALSE(build_status_report(in, last, gap).contains("ingest_error"));
    in.ingest_error = "Address already in use (127.0.0.1:1935)";
    EXPECT_EQ(build_status_report(in, last, gap)["ingest_error"], "Address already in use (127.0.0.1:1935)");
}

// Each stream names its canvas by its picture size once that is known, so
// the pages need not show internal ids; audio only has none.
TEST(StatusReport, NamesEachStreamsCanvasOnceItsPictureSizeIsKnown) {
    StatusInputs in = base_inputs();
    in.streams = {StreamSnapshot{.stream_id = "stream_1", .width = 1080, .height = 1920},
                  StreamSnapshot{.stream_id = "stream_2", .width = 1920, .height = 1080},
                  StreamSnapshot{.stream_id = "stream_3"}};
    std::optional<ForwardCounters> last;
    std::int64_t gap = 0;
    const Json streams = build_status_report(in, last, gap)["streams"];
    EXPECT_EQ(streams[0]["canvas"], "vertical");
    EXPECT_EQ(streams[0]["width"], 1080);
    EXPECT_EQ(streams[0]["height"], 1920);
    EXPECT_EQ(streams[1]["canvas"], "horizontal");
    for (const char* key : {"canvas", "width", "height"}) EXPECT_FALSE(streams[2].contains(key)) << key;
}

TEST(StatusReport, TotalsOverTheKeptBuffersAndStreams) {
    StatusInputs in = base_inputs();
    in.connected = true;
    in.running = true;
    in.mode = "delayed";
    in.delay_ms = 4000;
    in.started_at = 1'700'000'000.0;
    in.ingest.packets_received = 900;
    in.ingest.bytes_received = 123456;
    in.ingest.bytes_sent = 3500;
    in.ingest.video_frames = 600;
    in.ingest.audio_frames = 290;
    buffer::BufferStats first = buffer_with(300, 200);
    first.video.frames_received = 400;
    first.audio.frames_received = 250;
    first.video.frames_dropped = 4;
    first.audio.frames_dropped = 1;
    first.video.span_ms = 3990;
    first.audio.span_ms = 9999;  // the audio span does not count
    first.video.delay_ms = 4000;
    buffer::BufferStats ended = buffer_with(50, 40);  // a publisher that left: stopped, kept
    ended.video.is_running = false;
    ended.video.delay_ms = 1234;
    ended.video.frames_received = 60;
    ended.audio.frames_received = 40;
    ended.video.span_ms = 0;
    in.buffers = {ended, first};
    in.frames = {.received = 750, .sent = 590, .dropped = 5};
    StreamSnapshot draining;
    draining.stream_id = "stream_1";
    StreamSnapshot live;
    live.stream_id = "stream_2";
    live.connected = true;
    in.streams = {draining, live};

    std::optional<ForwardCounters> last;
    std::int64_t gap = 0;
    Json reply = build_status_report(in, last, gap);
    EXPECT_EQ(reply["packets_sent"], 590);
    EXPECT_EQ(reply["packets_dropped"], 5);
    EXPECT_EQ(reply["packets_lost_total"], 5);
    EXPECT_EQ(reply["packet_loss_pct"], 0.7);  // 5 of 750 accepted
    EXPECT_EQ(reply["buffer_duration_ms"], 3990);
    EXPECT_EQ(reply["current_delay_ms"], 4000);  // from the first buffer that runs
    EXPECT_EQ(reply["active_streams"], 2);  // connected and draining
    EXPECT_EQ(reply["overlay_mode"], "delayed");
    EXPECT_EQ(reply["start_time"], 1'700'000'000.0);
    EXPECT_DOUBLE_EQ(reply["uptime_seconds"].get<double>(), 100.5);
    EXPECT_EQ(reply["packets_received"], 750);  // frames, not the ingest's messages
    EXPECT_EQ(reply["bytes_received"], 123456);
    EXPECT_EQ(reply["bytes_sent"], 3500);
    EXPECT_EQ(reply["video_frames"], 600);
    EXPECT_EQ(reply["audio_frames"], 290);
    EXPECT_EQ(keys_of(reply), kKeys);
}

TEST(StatusReport, DataMessagesAndBufferDropsAloneAreNoFrameLoss) {
    StatusInputs in = base_inputs();
    in.ingest.packets_received = 400;  // data messages among them
    buffer::BufferStats b;
    b.video.frames_dropped = 1;
    in.buffers = {b};
    in.frames = {.received = 400, .sent = 399, .dropped = 1};
    std::optional<ForwardCounters> last;
    std::int64_t gap = 0;
    Json reply = build_status_report(in, last, gap);
    EXPECT_EQ(reply["packet_loss_pct"], 0.2);  // 1/400, tie to even
    in.ingest.packets_received = 900;
    in.frames = {};
    reply = build_status_report(in, last, gap);
    EXPECT_EQ(reply["packets_received"], 0);
    EXPECT_EQ(reply["packet_loss_pct"], 0.0);
}

TEST(StatusReport, OverlayModeRule) {
    struct Case {
        bool connected, building;
        std::int64_t delay;
        std::string overlay;
    };
    const std::vector<Case> cases = {
        {false, true, 5000, "disconnected"},
        {true, true, 0, "building_delay"},
        {true, false, 5000, "delayed"},
        {true, false, 0, "live"},
    };
    for (const auto& c : cases) {
        StatusInputs in = base_inputs();
        in.connected = c.connected;
        in.delay_ms = c.delay;
        buffer::BufferStats b;
        b.is_building = c.building;
        in.buffers = {b};
        std::optional<ForwardCounters> last;
        std::int64_t gap = 0;
        Json reply = build_status_report(in, last, gap);
        EXPECT_EQ(reply["overlay_mode"], c.overlay);
        EXPECT_EQ(reply["is_building"], c.building);
    }
}

// Each request compares the growth of the buffers' released frames with the growth of the relays'
// sent packets since the baseline. A shortfall adds to the gap and a surplus pays it back, never
// below zero. The steps depend on one another, so inserting or reordering one changes the expected
// values after it.
TEST(StatusReport, IntervalLossAcrossRequests) {
    struct Step {
        std::string name;
        std::int64_t video_sent, audio_sent;
        std::optional<std::int64_t> relay_sent;  // none: no connected relay
        std::int64_t gap_total;
        // Holds the buffer total first and the relay total second. The buffer total is video_sent
        // plus audio_sent, so 120 and 80 become 200.
        std::optional<ForwardCounters> baseline_after;
        std::string log_line;  // expected once, "" for none of the two
    };
    const std::string reset_line = "Counter reset detected for interval loss calc";
    const std::string ahead_line = "Relay delta ahead of buffer delta";
    // Worked through: from {150, 0} to {200, 40} the buffers grow by 50 and the relay by 40, so
    // the gap is 10. Next they grow by 50 and 60, and the surplus of 10 clears it silently. The
    // following surplus of 10 finds no gap to pay back, so it is logged and capped. After a relay
    // drop from 260 to 5 its growth counts as 0, and the 50 released frames raise the gap from 10
    // to 60.
    const std::vector<Step> steps = {
        {"first request with a relay stores the baseline", 60, 40, 0, 0, ForwardCounters{100, 0}, ""},
        {"relay still at 0: warming up, baseline moves", 90, 60, 0, 0, ForwardCounters{150, 0}, ""},
        {"50 released, 40 sent: 10 missing", 120, 80, 40, 10, ForwardCounters{200, 40}, ""},
        {"the 10 arrive late: paid back, no warning", 150, 100, 100, 0, ForwardCounters{250, 100}, ""},
        {"relay ahead beyond any gap: warning, capped", 180, 120, 160, 0, ForwardCounters{300, 160},
         ahead_line + " (relay_delta=60, buf_delta=50); capping for loss math."},
        {"relay moves, buffers do not: no warning, no gap", 180, 120, 170, 0, ForwardCounters{300, 170}, ""},
        {"100 released, 80 sent: 20 missing", 240, 160, 250, 20, ForwardCounters{400, 250}, ""},
        {"10 of them arrive while the buffers idle", 240, 160, 260, 10, ForwardCounters{400, 260}, ""},
        {"buffer counters reset", 30, 20, 260, 10, ForwardCounters{50, 260},
         reset_line + " (buf_delta=-350, relay_delta=0); clamping to 0"},
        {"relay replaced: every released frame is gap", 60, 40, 5, 60, ForwardCounters{100, 5},
         reset_line + " (buf_delta=50, relay_delta=-255); clamping to 0"},
        {"no relay connected: state cleared", 70, 50, std::nullopt, 0, std::nullopt, ""},
        {"relay again: a new baseline", 80, 60, 10, 0, ForwardCounters{140, 10}, ""},
    };
    // Declared outside the loop on purpose: the report reads and updates both, and they carry the
    // state from one request to the next. The other tests start with an empty baseline for each
    // case.
    std::optional<ForwardCounters> last;
    std::int64_t gap = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        StatusInputs in = base_inputs();
        in.connected = true;
        in.buffers = {buffer_with(step.video_sent, step.audio_sent)};
        // Without a value the relay list stays empty, which clears the baseline and the gap, so
        // the request after it starts anew instead of comparing with old totals.
        if (step.relay_sent) in.relays = {connected_relay(*step.relay_sent)};
        // A new capture for each step keeps the lines of earlier steps out of the counts below.
        logging::LogCapture capture;
        Json reply = build_status_report(in, last, gap);
        EXPECT_EQ(reply["forward_gap_packets"], step.gap_total);
        EXPECT_EQ(gap, step.gap_total);
        // The estimate is reported on its own; loss comes from the frame counts.
        EXPECT_EQ(reply["packets_lost_total"], 0);
        EXPECT_EQ(reply["packet_loss_pct"].get<double>(), 0.0);
        // Has to stop the test on a mismatch, since the next block reads the expected baseline
        // whenever the actual one is set, and reading an empty optional through the arrow is
        // undefined.
        ASSERT_EQ(last.has_value(), step.baseline_after.has_value());
        if (last) {
            EXPECT_EQ(last->buffer, step.baseline_after->buffer);
            EXPECT_EQ(last->relay, step.baseline_after->relay);
        }
        // Counts both messages together, so a step that logged the reset and the surplus at once
        // would fail even if the expected text were among them.
        const std::size_t noted = capture.count_containing(reset_line) + capture.count_containing(ahead_line);
        if (step.log_line.empty()) {
            EXPECT_EQ(noted, 0u);
        } else {
            EXPECT_EQ(noted, 1u);
            EXPECT_TRUE(capture.contains(step.log_line)) << step.log_line;
        }
    }
}

// Leaves the reconnect fields, the failure text, the next attempt and the drain at their defaults;
// tests set those they need afterwards.
StreamSnapshot stream(std::string id, bool connected, bool forwarding) {
    StreamSnapshot s;
    s.stream_id = std::move(id);
    s.connected = connected;
    s.forwarding = forwarding;
    return s;
}

// Describes a connected publisher whose forwarding was refused. The reconnecting flag stays unset:
// a failed first opening waits for its next attempt without being reported as a reconnect. Passing
// nullopt describes a failure with no attempt scheduled.
StreamSnapshot refused(std::string id, std::string failure, std::optional<double> next_attempt_at) {
    StreamSnapshot s = stream(std::move(id), true, false);
    s.last_failure = std::move(failure);
    s.next_attempt_at = next_attempt_at;
    return s;
}

// The two halves of the forwarding keys have different sources. State and failure text come from
// one chosen stream, while the packet and byte counts are sums over the connected relays. In the
// first row 100+50 gives 150 packets and 5000+2500 gives 7500 bytes.
TEST(StatusReport, ForwardingKeysShowTheFirstStreamAndSumTheConnectedRelays) {
    struct Case {
        std::string name;
        std::vector<StreamSnapshot> streams;
        std::vector<RelaySnapshot> relays;
        Json forwarding;  // expected values of the forwarding keys
    };
    StreamSnapshot reconnecting = stream("stream_1", true, false);
    reconnecting.reconnecting = true;
    reconnecting.reconnect_attempts = 3;
    reconnecting.last_failure = "Connection refused";
    // The high count of 999 makes a mistake visible: the second row must still show 100 packets
    // and the last row 0.
    RelaySnapshot lost;  // not connected: not counted
    lost.packets_sent = 999;
    // Stands first in its row's list, so the row shows that the chosen stream is the first
    // connected one, not simply the first. The report must carry the text of stream_2 instead of
    // "gone".
    StreamSnapshot gone = stream("stream_1", false, false);  // draining; a connected one comes first
    gone.last_failure = "gone";

    const std::vector<Case> cases = {
        {"two forwarding streams: sums over both relays, state of the first",
         {stream("stream_1", true, true), stream("stream_2", true, true)},
         {connected_relay(100, 5000), connected_relay(50, 2500)},
         Json{{"is_forwarding", true}, {"forward_server", "rtmp://custom/live"}, {"is_reconnecting", false},
              {"reconnect_attempts", 0}, {"last_connection_error", nullptr}, {"forward_packets_sent", 150},
              {"forward_bytes_sent", 7500}}},
        {"a reconnecting first stream is shown",
         {reconnecting, stream("stream_2", true, true)},
         {lost, connected_relay(100, 5000)},
         Json{{"is_forwarding", false}, {"is_reconnecting", true}, {"reconnect_attempts", 3},
              {"last_connection_error", "Connection refused"}, {"forward_packets_sent", 100},
              {"forward_bytes_sent", 5000}}},
        {"a connected stream goes before a draining one",
         {gone, refused("stream_2", "Handshake timeout", std::nullopt)},
         {},
         Json{{"is_forwarding", false}, {"last_connection_error", "Handshake timeout"},
              {"forward_packets_sent", 0}}},
        {"no stream: nothing forwards", {}, {lost},
         Json{{"is_forwarding", false}, {"is_reconnecting", false}, {"last_connection_error", nullptr},
              {"forward_packets_sent", 0}, {"forward_bytes_sent", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatusInputs in = base_inputs();
        // Differs from the address in base_inputs, so the forward_server value in the first row
        // proves that this input is what gets reported.
        in.forward_server_url = "rtmp://custom/live";
        in.streams = c.streams;
        in.relays = c.relays;
        std::optional<ForwardCounters> last;
        std::int64_t gap = 0;
        Json reply = build_status_report(in, last, gap);
        // Must come before the loop: operator[] on a non-const JSON object inserts a missing key
        // as null, which would alter the key list and let a missing key match an expected null.
        EXPECT_EQ(keys_of(reply), kKeys);
        for (const auto& item : c.forwarding.items()) {
            EXPECT_EQ(reply[item.key()], item.value()) << item.key();
        }
    }
}

// A custom target's password, query token and path key stay out of the status.
TEST(StatusReport, ShowsTheTargetRedacted) {
    StatusInputs in = base_inputs();
    in.forward_server_url = "rtmps://me:pw@relay.example:443/live/path_key_1234?token=t0k";
    std::optional<ForwardCounters> last;
    std::int64_t gap = 0;
    const Json reply = build_status_report(in, last, gap);
    EXPECT_EQ(reply["forward_server"], "rtmps://relay.example:443/live/***1234");
    EXPECT_EQ(reply["twitch_server"], "rtmp://live.twitch.tv/app");
}

// What the streamer must see in the situations that used to be shown wrong.
TEST(StatusReport, TellsTheStreamerTheTruth) {
    const double now = 1'700'000'100.5;
    struct Case {
        std::string name;
        StatusInputs in;
        Json expected;  // expected values of top-level keys ("streams" compared whole)
    };
    auto inputs = [&](auto&&... changes) {
        StatusInputs in = base_inputs();
        in.connected = true;
        in.running = true;
        in.mode = "live";
        (changes(in), ...);
        return in;
    };
    buffer::BufferStats built = buffer_with(380, 66);  // pass-through frames of the build are not counted here
    const std::vector<Case> cases = {
        {"no publisher with a delay set",
         inputs([&](StatusInputs& in) {
             in.connected = false;
             in.delay_ms = 20000;
             in.mode = derive_mode(false, in.delay_ms, false);
         }),
         Json{{"mode", "disconnected"}, {"overlay_mode", "disconnected"}, {"target_delay_ms", 20000},
              {"is_forwarding", false}, {"active_streams", 0}}},
        {"a refused first opening: its text and the next attempt",
         inputs([&](StatusInputs& in) {
             in.streams = {refused("stream_1", "Failed to connect: Connection refused", now + 29.96)};
         }),
         Json{{"is_connected", true}, {"is_forwarding", false}, {"is_reconnecting", false},
              {"last_connection_error", "Failed to connect: Connection refused"},
              {"next_attempt_at", now + 29.96}, {"next_attempt_in_seconds", 30.0}, {"active_streams", 1},
              {"streams", Json::array({Json{{"stream_id", "stream_1"}, {"is_connected", true},
                                            {"is_forwarding", false}, {"is_reconnecting", false},
                                            {"reconnect_attempts", 0},
                                            {"last_connection_error", "Failed to connect: Connection refused"},
                                            {"next_attempt_at", now + 29.96}, {"next_attempt_in_seconds", 30.0},
                                            {"draining", false}, {"drain_remaining_ms", 0}}})}}},
        {"a relay lost and reconnecting",
         inputs([&](StatusInputs& in) {
             StreamSnapshot s = stream("stream_1", true, false);
             s.reconnecting = true;
             s.reconnect_attempts = 2;
             s.last_failure = "Connection reset by peer";
             in.streams = {s};
             in.relays = {RelaySnapshot{}};
         }),
         Json{{"is_forwarding", false}, {"is_reconnecting", true}, {"reconnect_attempts", 2},
              {"last_connection_error", "Connection reset by peer"}, {"next_attempt_at", nullptr},
              {"next_attempt_in_seconds", nullptr}}},
        {"two streams, the second refused",
         inputs([&](StatusInputs& in) {
             in.streams = {stream("stream_1", true, true),
                           refused("stream_2", "Already publishing", now + 12.0)};
             in.relays = {connected_relay(900, 90000)};
         }),
         Json{{"is_forwarding", true}, {"last_connection_error", nullptr}, {"next_attempt_at", nullptr},
              {"active_streams", 2},
              {"streams", Json::array({Json{{"stream_id", "stream_1"}, {"is_connected", true},
                                            {"is_forwarding", true}, {"is_reconnecting", false},
                                            {"reconnect_attempts", 0}, {"last_connection_error", nullptr},
                                            {"next_attempt_at", nullptr}, {"next_attempt_in_seconds", nullptr},
                                            {"draining", false}, {"drain_remaining_ms", 0}},
                                       Json{{"stream_id", "stream_2"}, {"is_connected", true},
                                            {"is_forwarding", false}, {"is_reconnecting", false},
                                            {"reconnect_attempts", 0}, {"last_connection_error", "Already publishing"},
                                            {"next_attempt_at", now + 12.0}, {"next_attempt_in_seconds", 12.0},
                                            {"draining", false}, {"drain_remaining_ms", 0}}})}}},
        {"draining after departure: still counted, nothing connected",
         inputs([&](StatusInputs& in) {
             in.connected = false;
             in.mode = derive_mode(false, 0, false);
             in.streams = {stream("stream_1", false, false)};
             in.streams[0].drain = {true, 2500};
         }),
         Json{{"mode", "disconnected"}, {"is_connected", false}, {"active_streams", 1}, {"is_forwarding", false},
              {"draining", true}, {"drain_remaining_ms", 2500}}},
        {"counters after a build and a switch: pass-through frames reached the target",
         inputs([&](StatusInputs& in) {
             in.mode = "delayed";
             in.delay_ms = 30000;
             in.ingest.packets_received = 2790;  // data messages included
             in.buffers = {built};
             in.frames = {.received = 2756, .sent = 2678, .dropped = 18};
             in.streams = {stream("stream_1", true, true)};
             in.relays = {connected_relay(2684)};  // frames and sequence headers
         }),
         Json{{"packets_received", 2756}, {"packets_sent", 2678}, {"packets_dropped", 18},
              {"packets_lost_total", 18}, {"packet_loss_pct", 0.7}}},
        {"frames still held or queued are not dropped",
         inputs([&](StatusInputs& in) { in.frames = {.received = 500, .sent = 0, .dropped = 0}; }),
         Json{{"packets_dropped", 0}, {"packet_loss_pct", 0.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ForwardCounters> last;
        std::int64_t gap = 0;
        Json reply = build_status_report(c.in, last, gap);
        EXPECT_EQ(keys_of(reply), kKeys);
        for (const auto& item : c.expected.items()) {
            EXPECT_EQ(reply[item.key()], item.value()) << item.key();
        }
    }
}

// Text " 12 " gives 12, 3.9 is cut to 3 and null counts as 0, so the sum is 15. One unusable
// counter does not spoil the sum of the others.
TEST(StatusReport, RelayCountersOfOddTypesAreConverted) {
    StatusInputs in = base_inputs();
    RelaySnapshot text = connected_relay(0);
    text.packets_sent = " 12 ";
    RelaySnapshot fraction = connected_relay(0);
    fraction.packets_sent = 3.9;
    RelaySnapshot nothing = connected_relay(0);
    nothing.packets_sent = nullptr;
    in.relays = {text, fraction, nothing};
    std::optional<ForwardCounters> last;
    std::int64_t gap = 0;
    EXPECT_EQ(build_status_report(in, last, gap)["forward_packets_sent"], 15);
}

TEST(StatusReport, PercentRoundsHalfToEven) {
    struct Case {
        std::int64_t numer, denom;
        double expected;
    };
    const std::vector<Case> cases = {
        {1, 400, 0.2}, {3, 400, 0.8}, {1, 16, 6.2}, {3, 16, 18.8}, {2, 3, 66.7},
        {5, 0, 0.0},   {0, 10, 0.0},  {7, -1, 0.0}, {1, 1, 100.0}, {3, 2, 150.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.numer) + "/" + std::to_string(c.denom));
        EXPECT_EQ(percent_one_decimal(c.numer, c.denom), c.expected);
    }
}

// Integers and booleans pass without a log line. Fractions are cut towards zero, so -2.7 becomes
// -2, and whole-number text may have blanks around it. Whatever does not fit a signed 64-bit
// integer or is no whole number in text form becomes 0. A changed type and a fallback to 0 have
// different messages, so the log shows which one happened.
TEST(StatusReport, SafeIntConversion) {
    struct Case {
        Json value;
        std::int64_t expected;
        std::string log;  // "" for no line
    };
    // The expected text depends on how the value prints. NaN has no JSON form, so it appears as
    // null while its type is still float, and the tab in the padded text is kept as it is. The
    // unsigned maximum is a valid JSON integer but exceeds the signed range, so it falls back to
    // 0.
    const std::vector<Case> cases = {
        {7, 7, ""},
        {true, 1, ""},
        {false, 0, ""},
        {-3, -3, ""},
        {Json(9223372036854775807LL), 9223372036854775807LL, ""},
        {Json(18446744073709551615ULL), 0,
         "Unexpected relay.packets_sent stat value: 18446744073709551615 (type=number), defaulting to 0"},
        {3.9, 3, "Coerced relay.packets_sent stat to int: raw=3.9 (type=float), coerced=3"},
        {-2.7, -2, "Coerced relay.packets_sent stat to int: raw=-2.7 (type=float), coerced=-2"},
        {"12", 12, "Coerced relay.packets_sent stat to int: raw=12 (type=string), coerced=12"},
        {" -5\t", -5, "Coerced relay.packets_sent stat to int: raw= -5\t (type=string), coerced=-5"},
        {nullptr, 0, "Unexpected relay.packets_sent stat value: null (type=null), defaulting to 0"},
        {"abc", 0, "Unexpected relay.packets_sent stat value: abc (type=string), defaulting to 0"},
        {"1.5", 0, "Unexpected relay.packets_sent stat value: 1.5 (type=string), defaulting to 0"},
        {"99999999999999999999", 0, "Unexpected relay.packets_sent stat value: 99999999999999999999 (type=string), defaulting to 0"},
        {std::numeric_limits<double>::quiet_NaN(), 0,
         "Unexpected relay.packets_sent stat value: null (type=float), defaulting to 0"},
        {1e300, 0, "Unexpected relay.packets_sent stat value: 1e+300 (type=float), defaulting to 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        logging::LogCapture capture;
        EXPECT_EQ(_safe_int_conversion(c.value, "relay.packets_sent"), c.expected);
        // Reads at DEBUG level, so a conversion reported at a higher level would not be found
        // here.
        auto lines = capture.messages("server", "DEBUG");
        if (c.log.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            // Stops the test when the count is wrong, since the next line reads the first element.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.log);
        }
    }
}

}  // namespace
}  // namespace tarvolin::controller
