// What keeps the delay whole besides the frames: data messages and mid-stream
// sequence headers travel through the buffer, only onMetaData is the stored
// metadata, and the relay's endings and openings happen once and when they
// become possible. Fake clock, hand-dispatched buffers, fake relays.

#include <algorithm>
#include <functional>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "server/controller_harness.hpp"
#include "server/metadata/metadata_rewriter.hpp"

namespace tarvolin::testing {
using namespace tarvolin::controller;
namespace {

namespace mt = metadata_test;

const SharedBytes kAacHeader = bytes_of({0xAF, 0x00, 0x12, 0x10});
const SharedBytes kAacFrame = bytes_of({0xAF, 0x01, 0x21, 0x22});

// OBS 29 with the VOD track: the announcement, then one message per frame of
// the second audio track (numbered so each can be told apart).
SharedBytes expect_media() {
    return share_bytes(mt::cat({mt::str("@setDataFrame"), mt::str("onExpectAdditionalMedia"), {0x03},
                                mt::entry("processingIntents", mt::str("ArchiveProgramNarrationAudio")), mt::kEnd}));
}
SharedBytes additional_media(int n) {
    return share_bytes(mt::cat({mt::str("additionalMedia"), {0x03}, mt::entry("id", mt::str("vod")),
                                mt::entry("n", mt::num(n)), mt::kEnd}));
}
SharedBytes cue_point() {
    return share_bytes(mt::cat({mt::str("onCuePoint"), {0x03}, mt::entry("name", mt::str("ad")), mt::kEnd}));
}
// onMetaData with one entry, so two of them differ.
SharedBytes onmetadata_with(double fps) {
    return share_bytes(mt::cat({mt::header(1), mt::entry("framerate", mt::num(fps)), mt::kEnd}));
}

// "kind@ts" of what reached a relay, with "#n" for the numbered data messages.
std::vector<std::string> wire(const FakeRelay& relay) {
    std::vector<std::string> out;
    for (const auto& call : relay.media()) {
        std::string line = call.what;
        if (call.what != "metadata") line += "@" + std::to_string(call.timestamp);
        for (int n = 0; n < 10; ++n) {
            if (call.data && *call.data == *additional_media(n)) line += "#" + std::to_string(n);
        }
        if (call.data && *call.data == *cue_point()) line += "#cue";
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> since(const std::vector<std::string>& lines, std::size_t from) {
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
}

// OBS's stream with the VOD track, as it arrives: ms after the first
// message, what, its RTMP timestamp.
struct Arrival {
    double at_ms;
    enum { audio, video, vod, cue } what;
    std::uint32_t pts;
    int n = 0;
};
const std::vector<Arrival> kObsStream = {
    {0, Arrival::audio, 1000},  {0, Arrival::vod, 1000, 0},   {23, Arrival::audio, 1023},
    {23, Arrival::vod, 1023, 1}, {30, Arrival::cue, 1030},     {40, Arrival::video, 1040},
    {46, Arrival::audio, 1046}, {46, Arrival::vod, 1046, 2},
};

void send(ControllerHarness& h, const Arrival& a) {
    switch (a.what) {
        case Arrival::audio: h.audio("stream_1", kAacFrame, a.pts); break;
        case Arrival::video: h.video("stream_1", kKeyFrame, a.pts); break;
        case Arrival::vod: h.data("stream_1", additional_media(a.n), a.pts); break;
        case Arrival::cue: h.data("stream_1", cue_point(), a.pts); break;
    }
}

// At a 5 s delay, OBS's data messages wait with the audio and keep their
// timestamps; the custom mode leaves the VOD track's out and keeps the rest.
// None of them is logged above debug.
TEST(ControllerData, DataMessagesWaitWithTheMediaAndKeepTheirTimestamps) {
    struct Case {
        const char* name;
        bool custom;
        std::vector<std::string> delayed;
    };
    const Case cases[] = {
        {"direct",
         false,
         {"audio@0", "data@0#0", "audio@23", "data@23#1", "data@30#cue", "video@40", "audio@46", "data@46#2"}},
        {"custom", true, {"audio@0", "audio@23", "data@30#cue", "video@40", "audio@46"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logging::LogCapture logs;
        ControllerHarness h(c.custom ? ControllerHarness::custom_mode() : ControllerHarness::Options{});
        h.controller->_change_delay(5000);
        h.publish("stream_1");
        if (!c.custom) h.run(h.controller->_on_key_received("stream_1", "k"));
        h.metadata("stream_1");
        h.metadata("stream_1", expect_media());
        auto relay = h.relay_of("stream_1");
        ASSERT_TRUE(relay);
        EXPECT_EQ(logs.count_containing("Ignoring VOD track data messages for Restream (stream: stream_1)"),
                  c.custom ? 1u : 0u);
        const std::size_t opened = relay->media().size();
        logs.clear();

        double now = 0;
        for (const Arrival& a : kObsStream) {
            h.clock.advance_ms(a.at_ms - now);
            now = a.at_ms;
            send(h, a);
        }
        h.clock.advance_ms(5000 - now - 1);
        h.dispatch();
        EXPECT_EQ(relay->media().size(), opened) << "nothing before the delay has passed";
        now = -1;
        for (const Arrival& a : kObsStream) {
            h.clock.advance_ms(a.at_ms - now);
            now = a.at_ms;
            h.dispatch();
        }
        EXPECT_EQ(since(wire(*relay), opened), c.delayed);
        // Data messages are no frames of the buffer's counters.
        EXPECT_EQ(h.buffer_of("stream_1")->stats().audio.frames_received, 3);
        // Nor of the session's: 3 audio and 1 video frame came and reached the target.
        const FrameCounts frames = h.controller->status_inputs().frames;
        EXPECT_EQ(frames.received, 4);
        EXPECT_EQ(frames.sent, 4);
        EXPECT_EQ(frames.dropped, 0);
        for (const auto& record : logs.records()) {
            if (record.level == "DEBUG") continue;
            EXPECT_EQ(record.message.find("etadata"), std::string::npos) << record.message;
            EXPECT_EQ(record.message.find("VOD track"), std::string::npos) << record.message;
        }
    }
}

std::size_t count_of(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// Only onMetaData becomes the stored metadata; a relay opened later (its key
// set after the stream began) sends it first, then, in the direct mode, the
// stored VOD track announcement.
TEST(ControllerData, StoredMetadataIsTheLastOnMetaDataAndALateRelaySendsItFirst) {
    for (const bool custom : {false, true}) {
        SCOPED_TRACE(custom ? "custom" : "direct");
        ControllerHarness::Options options = custom ? ControllerHarness::custom_mode() : ControllerHarness::Options{};
        if (custom) options.settings["custom_stream_key"] = "";
        ControllerHarness h(options);
        h.publish("stream_1");
        h.metadata("stream_1", onmetadata_with(30));
        h.metadata("stream_1", expect_media());
        h.data("stream_1", additional_media(0), 1000);
        h.metadata("stream_1", onmetadata_with(60));
        h.data("stream_1", additional_media(1), 1023);
        h.data("stream_1", cue_point(), 1030);
        EXPECT_TRUE(h.made.empty());
        EXPECT_EQ(*h.stream("stream_1")->stored.metadata, *onmetadata_with(60));

        if (custom) {
            ControllerSettings settings = h.controller->settings();
            settings.custom_stream_key = "ckey";
            h.controller->set_settings(settings);
        } else {
            h.run(h.controller->_on_key_received("stream_1", "k"));
        }
        h.settle();
        auto relay = h.relay_of("stream_1");
        ASSERT_TRUE(relay);
        const auto media = relay->media();
        ASSERT_GE(media.size(), 1u);
        EXPECT_EQ(media[0].what, "metadata");
        if (custom) {
            EXPECT_EQ(*media[0].data, *onmetadata_with(60));
            EXPECT_EQ(media.size(), 1u);
        } else {
            EXPECT_EQ(*media[0].data, metadata::MetadataRewriter::_modify_audio_track_metadata(*onmetadata_with(60)));
            ASSERT_EQ(media.size(), 2u);
            EXPECT_EQ(media[1].what, "data");
            EXPECT_EQ(*media[1].data, *expect_media());
        }
    }
}

// A sequence header that follows frames of its medium is stored at once but
// reaches the relay behind those frames, with its own timestamp.
TEST(ControllerData, MidStreamHeaderTakesItsPlaceBehindTheFramesBeforeIt) {
    struct Case {
        const char* name;
        bool video;
        SharedBytes header;
    };
    const Case cases[] = {
        {"AVC", true, bytes_of({0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x4D})},
        {"HEVC", true, bytes_of({0x90, 'h', 'v', 'c', '1', 0x01, 0x02})},
        {"AV1", true, bytes_of({0x90, 'a', 'v', '0', '1', 0x81, 0x00})},
        {"AAC", false, bytes_of({0xAF, 0x00, 0x11, 0x90})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness h;
        h.controller->_change_delay(5000);
        h.publish("stream_1");
        h.run(h.controller->_on_key_received("stream_1", "k"));
        h.video("stream_1", kAvcHeader, 0);
        h.audio("stream_1", kAacHeader, 0);
        h.metadata("stream_1");
        auto relay = h.relay_of("stream_1");
        ASSERT_TRUE(relay);
        // The first headers go out before any frame.
        EXPECT_EQ(wire(*relay), (std::vector<std::string>{"metadata", "video@0", "audio@0"}));
        const std::size_t opened = relay->media().size();

        const SharedBytes frame = c.video ? kKeyFrame : kAacFrame;
        auto send = [&](const SharedBytes& data, std::uint32_t ts) {
            if (c.video) h.video("stream_1", data, ts);
            else h.audio("stream_1", data, ts);
        };
        send(frame, 1000);
        h.clock.advance_ms(20);
        send(c.header, 1020);
        h.clock.advance_ms(20);
        send(frame, 1040);
        const StoredMessages& stored = h.stream("stream_1")->stored;
        EXPECT_EQ(c.video ? stored.video_init : stored.audio_init, c.header) << "stored at once";
        h.settle();
        EXPECT_EQ(relay->media().size(), opened) << "nothing reaches the relay before the delay";

        h.clock.advance_ms(5000);
        h.dispatch();
        const auto media = relay->media();
        ASSERT_EQ(media.size(), opened + 3);
        const char* kind = c.video ? "video" : "audio";
        EXPECT_EQ(since(wire(*relay), opened),
                  (std::vector<std::string>{std::string(kind) + "@0", std::string(kind) + "@20",
                                            std::string(kind) + "@40"}));
        EXPECT_EQ(media[opened + 1].data, c.header);
        // The header travels with the frames but counts as none of them.
        const FrameCounts frames = h.controller->status_inputs().frames;
        EXPECT_EQ(frames.received, 2);
        EXPECT_EQ(frames.sent, 2);
        EXPECT_EQ(frames.dropped, 0);
    }
}

// stop ends each relay once, also when a departure comes while stop's
// graceful disconnect is still under way.
TEST(ControllerData, StopDisconnectsEachRelayOnce) {
    ControllerHarness h(ControllerHarness::custom_mode());
    auto first = h.open_stream("stream_1");
    auto second = h.open_stream("stream_2", 720, 1280);
    ASSERT_TRUE(first && second);
    first->disconnect_delay = second->disconnect_delay = std::chrono::milliseconds(30);
    boost::asio::co_spawn(h.io, h.controller->stop(), boost::asio::detached);
    h.settle(std::chrono::milliseconds(10));
    ASSERT_EQ(count_of(first->call_names(), "disconnect"), 1u);
    h.run(h.controller->_on_disconnected("stream_1"));
    h.run(h.controller->_on_disconnected("stream_2"));
    h.settle(std::chrono::milliseconds(80));
    EXPECT_EQ(count_of(first->call_names(), "disconnect"), 1u);
    EXPECT_EQ(count_of(second->call_names(), "disconnect"), 1u);
    EXPECT_EQ(h.relay_count(), 0u);
}

// A relay opens once forwarding is possible: for an audio-only stream (no
// picture size: horizontal) and when the key comes after the metadata.
TEST(ControllerData, RelayOpensOnceForwardingIsPossible) {
    struct Case {
        const char* name;
        bool has_size;
        std::function<void(ControllerHarness&)> set_key_after_metadata;
    };
    const Case cases[] = {
        {"audio only", false, nullptr},
        {"key from OBS", true, [](ControllerHarness& h) { h.run(h.controller->_on_key_received("stream_1", "k")); }},
        {"key through the API", true, [](ControllerHarness& h) { h.controller->set_stream_key("k"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logging::LogCapture logs;
        ControllerHarness h;
        if (c.has_size) h.sizes["stream_1"] = {1280, 720};
        h.run(h.controller->_on_connected("stream_1", "127.0.0.1:1"));
        if (!c.set_key_after_metadata) h.run(h.controller->_on_key_received("stream_1", "k"));
        h.metadata("stream_1");
        if (c.set_key_after_metadata) {
            EXPECT_TRUE(h.made.empty());
            c.set_key_after_metadata(h);
            h.settle();
        }
        auto relay = h.relay_of("stream_1");
        ASSERT_TRUE(relay);
        EXPECT_EQ(relay->endpoint().stream_id, 1);
        EXPECT_EQ(relay->endpoint().broadcast_key, "k");
        EXPECT_EQ(logs.contains("Stream stream_1 orientation (fallback): horizontal"), !c.has_size);
        h.audio("stream_1", kAacFrame, 100);
        h.dispatch();
        EXPECT_EQ(relay->media().back().what, "audio");
    }
}

// Each medium's first forwarded frame logs the offset it goes by, whichever
// medium comes first.
TEST(ControllerData, EachMediumLogsItsPtsOffset) {
    struct Case {
        const char* name;
        bool audio_first;
    };
    for (const Case& c : {Case{"audio first", true}, Case{"video first", false}}) {
        SCOPED_TRACE(c.name);
        logging::LogCapture logs;
        ControllerHarness h(ControllerHarness::custom_mode());
        h.open_stream("stream_1");
        for (std::uint32_t ts : {2000u, 2040u, 2080u}) {
            if (c.audio_first) h.audio("stream_1", kAacFrame, ts);
            h.video("stream_1", kKeyFrame, ts + 10);
            if (!c.audio_first) h.audio("stream_1", kAacFrame, ts);
            h.dispatch();
        }
        const std::string origin = c.audio_first ? "2000" : "2010";
        EXPECT_EQ(logs.count_containing("Audio PTS offset set: " + origin + "ms (stream: stream_1)"), 1u);
        EXPECT_EQ(logs.count_containing("Video PTS offset set: " + origin + "ms (stream: stream_1)"), 1u);
        EXPECT_EQ(logs.count_containing("PTS offset set"), 2u);
    }
}

}  // namespace
}  // namespace tarvolin::testing
