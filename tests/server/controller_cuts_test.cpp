// What the target receives around the cuts in a stream (a relay opening or
// rebuild, a skip to live, the switch to a built delay) and at its end (a
// departed publisher's buffer drains, or a drain is cut short). Fake relays,
// buffers dispatched by hand every fake millisecond.

#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "server/controller_harness.hpp"

namespace tarvolin::testing {
using namespace tarvolin::controller;
namespace {

const SharedBytes kInterFrame = bytes_of({0x27, 0x01, 0x00, 0x00, 0x00, 0xBB});
const SharedBytes kAacFrame = bytes_of({0xAF, 0x01, 0x21, 0x22});

// Video every 40 ms with a keyframe every 400 ms (at 0, 400, ...), audio
// every 20 ms (at 10, 30, ...); the RTMP timestamp is the arrival in ms.
class Publisher {
public:
    Publisher(ControllerHarness& h, std::string id) : h_(h), id_(std::move(id)) {}

    // `each_ms` runs after every millisecond's frames have been released.
    void run_to(int end_ms, bool sending = true, const std::function<void()>& each_ms = {}) {
        for (; t_ < end_ms; ++t_) {
            if (sending && t_ % 40 == 0) h_.video(id_, t_ % 400 == 0 ? kKeyFrame : kInterFrame, t_);
            if (sending && t_ % 20 == 10) h_.audio(id_, kAacFrame, t_);
            h_.dispatch_buffers();
            h_.clock.advance_ms(1);
            if (t_ % 20 == 0) h_.settle();
            if (each_ms) each_ms();
        }
        h_.settle();
    }
    int now() const { return t_; }

private:
    ControllerHarness& h_;
    std::string id_;
    int t_ = 0;
};

// The frames a relay got (headers and metadata left out), from `from` on.
std::vector<RelayCall> frames_of(const FakeRelay& relay, std::size_t from = 0) {
    std::vector<RelayCall> out;
    const auto media = relay.media();
    for (std::size_t i = from; i < media.size(); ++i) {
        const RelayCall& call = media[i];
        if (call.data == kKeyFrame || call.data == kInterFrame || call.data == kAacFrame) out.push_back(call);
    }
    return out;
}

struct CutCase {
    const char* name;
    const char* cut;             // "opening", "rebuild", "skip", "switch"
    std::int64_t video_step_ms;  // the video's first step after the cut; 0: from the new origin, -1: forward
    std::int64_t audio_step_ms;
};

// How many of the relay's media calls came before its last reconnect.
std::size_t media_before_last_reconnect(const FakeRelay& relay) {
    std::size_t media = 0, before = 0;
    for (const auto& call : relay.calls) {
        if (call.what == "reconnect") before = media;
        if (call.what == "video" || call.what == "audio" || call.what == "metadata") ++media;
    }
    return before;
}

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class FirstFramesAfterACut : public ::testing::TestWithParam<CutCase> {};

// The cut comes at 1250 ms, between keyframes: video resumes at a keyframe,
// audio with it, and no timestamp goes back or overlaps the last one sent.
TEST_P(FirstFramesAfterACut, ResumeAtAKeyframeAndContinueTheTimeline) {
    const CutCase& c = GetParam();
    const std::string cut = c.cut;
    ControllerHarness h(ControllerHarness::custom_mode());
    if (cut == "skip") h.controller->_change_delay(1000);
    h.publish("stream_1");
    h.video("stream_1", kAvcHeader, 0);
    Publisher obs(h, "stream_1");
    if (cut != "opening") h.metadata("stream_1");
    obs.run_to(1250);
    std::shared_ptr<FakeRelay> relay = h.relay_of("stream_1");
    std::size_t before = relay ? relay->media().size() : 0;

    if (cut == "opening") {
        h.metadata("stream_1");
        relay = h.relay_of("stream_1");
    } else if (cut == "rebuild") {
        relay->lose_connection();
        obs.run_to(1300);
        h.settle();
        before = media_before_last_reconnect(*relay);
        ASSERT_TRUE(relay->connected);
    } else if (cut == "skip") {
        h.controller->_goto_live();
    } else {
        h.controller->_change_delay(500);  // builds from live
    }
    ASSERT_TRUE(relay);
    const auto earlier = frames_of(*relay, 0);
    std::int64_t last_video = -1, last_audio = -1;
    if (cut != "opening" && cut != "rebuild") {
        for (const auto& call : earlier) (call.what == "video" ? last_video : last_audio) = call.timestamp;
    }
    // The build is complete at 1750; the switch waits for the keyframe of 1600 to be 500 ms old.
    obs.run_to(cut == "switch" ? 2100 : 2000);
    if (cut == "switch") {
        before = relay->media().size();
        for (const auto& call : frames_of(*relay, 0)) (call.what == "video" ? last_video : last_audio) = call.timestamp;
        obs.run_to(2500);
    }

    const auto after = frames_of(*relay, before);
    ASSERT_FALSE(after.empty());
    const auto first_video = std::find_if(after.begin(), after.end(), [](const auto& f) { return f.what == "video"; });
    ASSERT_NE(first_video, after.end());
    EXPECT_EQ(first_video->data, kKeyFrame);
    EXPECT_EQ(after.front().what, "video");  // no audio ahead of the picture
    const auto first_audio = std::find_if(after.begin(), after.end(), [](const auto& f) { return f.what == "audio"; });
    ASSERT_NE(first_audio, after.end());
    if (c.video_step_ms > 0) {
        EXPECT_EQ(first_video->timestamp, last_video + c.video_step_ms);
        EXPECT_EQ(first_audio->timestamp, last_audio + c.audio_step_ms);
    } else if (c.video_step_ms < 0) {
        EXPECT_GT(first_video->timestamp, last_video);
        EXPECT_GT(first_audio->timestamp, last_audio);
    } else {
        EXPECT_EQ(first_video->timestamp, 0u);  // a new connection starts at 0
    }
    for (const char* medium : {"video", "audio"}) {
        std::int64_t last = -1;
        for (const auto& f : after) {
            if (f.what != medium) continue;
            EXPECT_GT(static_cast<std::int64_t>(f.timestamp), last) << medium;
            last = f.timestamp;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FirstFramesAfterACut,
                         ::testing::Values(CutCase{"opening", "opening", 0, 0},
                                           CutCase{"rebuild", "rebuild", 0, 0},
                                           // The jump forward closes: one interval after the last.
                                           CutCase{"skip_to_live", "skip", 40, 20},
                                           // The replayed frames go one interval after the last.
                                           CutCase{"build_switch", "switch", 40, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DrainCase {
    const char* name;
    const char* ending;    // what follows the departure at 2000 ms
    bool all_aired;        // every frame published reached the target
    bool dropped_logged;
};

void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

class DepartureWithADelay : public ::testing::TestWithParam<DrainCase> {};

// A 1 s delay; the publisher leaves at 2000 ms holding its last second.
TEST_P(DepartureWithADelay, AirsWhatIsHeldThenUnpublishesUnlessCutShort) {
    const DrainCase& c = GetParam();
    const std::string ending = c.ending;
    logging::LogCapture logs;
    ControllerHarness h(ControllerHarness::custom_mode());
    h.controller->_change_delay(1000);
    auto relay = h.open_stream("stream_1");
    ASSERT_TRUE(relay);
    Publisher obs(h, "stream_1");
    obs.run_to(2000);
    h.run(h.controller->_on_disconnected("stream_1"));
    EXPECT_TRUE(logs.contains("OBS disconnected (stream: stream_1)"));

    const StatusInputs status = h.controller->status_inputs();
    ASSERT_EQ(status.streams.size(), 1u);
    EXPECT_TRUE(status.streams[0].drain.draining);
    EXPECT_EQ(status.streams[0].drain.remaining_ms, 990);  // audio from 1990 leaves at 2990
    EXPECT_NE(relay->call_names().back(), "disconnect");  // still publishing

    if (ending == "stop") {
        obs.run_to(2300, false);
        h.run(h.controller->stop());
    } else if (ending == "lost_relay") {
        obs.run_to(2300, false);
        relay->lose_connection();
    }
    obs.run_to(3500, false);
    h.settle(std::chrono::milliseconds(30));

    const auto frames = frames_of(*relay);
    const auto video = std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.what == "video"; });
    const auto audio = std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.what == "audio"; });
    if (c.all_aired) {
        EXPECT_EQ(video, 50);
        EXPECT_EQ(audio, 100);
        EXPECT_EQ(frames.back().timestamp, 1990u);
    } else {
        EXPECT_LT(video + audio, 150);
    }
    const auto calls = relay->call_names();
    EXPECT_EQ(calls.back(), "disconnect");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("disconnect")), 1) << "one graceful unpublish";
    if (ending != "stop") EXPECT_FALSE(h.relay_of("stream_1"));  // a stop keeps its entries
    // Once drained or cut, the departed stream is released (a stop keeps it).
    if (const buffer::MediaSyncBuffer* kept = h.buffer_of("stream_1")) {
        EXPECT_EQ(ending, "stop");
        EXPECT_FALSE(kept->is_draining());
        EXPECT_FALSE(kept->stats().video.is_running);
    }
    for (const StreamSnapshot& stream : h.controller->status_inputs().streams) EXPECT_FALSE(stream.drain.draining);
    const auto cut_lines = logs.count_containing("Delay buffer drain cut short: ");
    EXPECT_EQ(cut_lines, c.dropped_logged ? 1u : 0u);
    if (c.dropped_logged && ending != "lost_relay") {
        // What was left is counted (the lost relay also misses the frame that found it gone).
        EXPECT_TRUE(logs.contains("Delay buffer drain cut short: " + std::to_string(150 - video - audio) +
                                  " delayed frames dropped (stream: stream_1)"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DepartureWithADelay,
                         ::testing::Values(DrainCase{"drains_to_the_end", "none", true, false},
                                           DrainCase{"cut_by_stop", "stop", false, true},
                                           DrainCase{"cut_by_a_lost_relay", "lost_relay", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReconnectCase {
    const char* name;
    int away_ms;           // the publisher comes back this long after leaving at 2000 ms
    int gone_again_ms;     // and leaves again this long after coming back (0: stays)
    bool same_connection;  // the new stream goes on on the drain's connection
    bool direct = false;   // the Twitch direct mode (the publisher's key) rather than the custom one
};

void PrintTo(const ReconnectCase& c, std::ostream* os) { *os << c.name; }

class ReconnectWithADelay : public ::testing::TestWithParam<ReconnectCase> {};

// A 1 s delay: the publisher leaves at 2000 ms holding its last second and
// comes back as a new stream to the same target and key.
TEST_P(ReconnectWithADelay, TheDrainAirsToItsEndAndTheNewStreamFollows) {
    const ReconnectCase& c = GetParam();
    ControllerHarness h(c.direct ? ControllerHarness::Options{} : ControllerHarness::custom_mode());
    auto open = [&](const std::string& stream_id) {
        h.publish(stream_id);
        if (c.direct) h.run(h.controller->_on_key_received(stream_id, "obs_key"));
        h.metadata(stream_id);
        return h.relay_of(stream_id);
    };
    h.controller->_change_delay(1000);
    auto first = open("stream_1");
    ASSERT_TRUE(first);
    Publisher obs(h, "stream_1");
    obs.run_to(2000);
    h.run(h.controller->_on_disconnected("stream_1"));

    // What reached a target, and when (the fake clock's ms since the start).
    std::vector<std::pair<int, RelayCall>> aired;
    std::set<const FakeRelay*> targets{first.get()};
    std::map<const FakeRelay*, std::size_t> seen;
    int now = 2000;
    auto watch = [&] {
        ++now;
        for (const auto& made : h.made) targets.insert(made.get());
        for (const FakeRelay* target : targets) {
            const auto frames = frames_of(*target);
            for (std::size_t i = seen[target]; i < frames.size(); ++i) aired.emplace_back(now, frames[i]);
            seen[target] = frames.size();
        }
    };
    watch();
    obs.run_to(2000 + c.away_ms, false, watch);
    open("stream_2");
    Publisher back(h, "stream_2");
    if (c.gone_again_ms > 0) {
        back.run_to(c.gone_again_ms, true, watch);
        h.run(h.controller->_on_disconnected("stream_2"));
        back.run_to(3000, false, watch);
    } else {
        back.run_to(3000, true, watch);
    }
    h.settle(std::chrono::milliseconds(30));
    watch();

    // The first broadcast aired to its end: its 50 video and 100 audio frames.
    const auto first_calls = first->call_names();
    const auto first_frames = frames_of(*first);
    ASSERT_GE(first_frames.size(), 150u);
    EXPECT_EQ(std::count_if(first_frames.begin(), first_frames.begin() + 150,
                            [](const auto& f) { return f.what == "video"; }),
              50);
    EXPECT_EQ(first_frames[149].timestamp, 1990u);
    EXPECT_EQ(std::count(first_calls.begin(), first_calls.end(), std::string("connect")), 1);

    if (c.gone_again_ms > 0) {
        // Gone again before the drain ended: the drain unpublishes, nothing follows.
        EXPECT_EQ(first_frames.size(), 150u);
        EXPECT_EQ(first_calls.back(), "disconnect");
        EXPECT_EQ(h.made.size(), 1u);
        return;
    }
    // The new stream's frames follow on the target: video from its first
    // keyframe, everything its delay has released by its 3000th ms (50
    // video, 100 audio frames).
    const FakeRelay* second = c.same_connection ? first.get() : h.made.back().get();
    EXPECT_EQ(h.relay_of("stream_2").get(), second);
    EXPECT_EQ(h.made.size(), c.same_connection ? 1u : 2u);
    const auto second_frames = frames_of(*second);
    const std::size_t from = c.same_connection ? 150 : 0;
    ASSERT_GT(second_frames.size(), from);
    EXPECT_EQ(second_frames[from].data, kKeyFrame);
    const auto video = std::count_if(second_frames.begin() + static_cast<std::ptrdiff_t>(from), second_frames.end(),
                                     [](const auto& f) { return f.what == "video"; });
    EXPECT_EQ(video, 50);
    EXPECT_EQ(static_cast<std::int64_t>(second_frames.size() - from) - video, 100);
    if (c.same_connection) {
        // One publish on one connection, its timestamps going on.
        EXPECT_EQ(std::count(first_calls.begin(), first_calls.end(), std::string("disconnect")), 0);
        EXPECT_GT(second_frames[from].timestamp, second_frames[149].timestamp);
        for (const char* medium : {"video", "audio"}) {
            std::int64_t last = -1;
            for (const RelayCall& f : second_frames) {
                if (f.what != medium) continue;
                EXPECT_GT(static_cast<std::int64_t>(f.timestamp), last) << medium;
                last = f.timestamp;
            }
        }
    }
    // The target is silent only as long as the publisher was away: the last
    // frame of the first broadcast airs at 2990, the new stream's first at
    // its return + 1000.
    int silent = 0;
    for (std::size_t i = 1; i < aired.size(); ++i) silent = std::max(silent, aired[i].first - aired[i - 1].first);
    EXPECT_LE(silent, c.away_ms + 20);
    EXPECT_GE(silent, c.away_ms - 20);
}

INSTANTIATE_TEST_SUITE_P(Table, ReconnectWithADelay,
                         ::testing::Values(ReconnectCase{"back_within_the_drain", 300, 0, true},
                                           ReconnectCase{"back_within_the_drain_direct", 300, 0, true, true},
                                           ReconnectCase{"back_after_the_drain", 1500, 0, false},
                                           ReconnectCase{"gone_again_before_the_drain_ends", 300, 200, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing held (delay 0): the departure ends the relay at once, as before.
TEST(DepartureWithADelay, LiveDepartureUnpublishesAtOnce) {
    ControllerHarness h(ControllerHarness::custom_mode());
    auto relay = h.open_stream("stream_1");
    Publisher obs(h, "stream_1");
    obs.run_to(500);
    h.run(h.controller->_on_disconnected("stream_1"));
    EXPECT_EQ(relay->call_names().back(), "disconnect");
    EXPECT_FALSE(h.relay_of("stream_1"));
    EXPECT_TRUE(h.controller->status_inputs().streams.empty());
}

}  // namespace
}  // namespace tarvolin::testing
