// What the target receives around the cuts in a stream (a relay opening or
// rebuild, a skip to live, the switch to a built delay) and at its end (a
// departed publisher's buffer drains, or a drain is cut short). Fake relays,
// buffers dispatched by hand every fake millisecond.

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "server/controller_harness.hpp"
#include "server/metadata_test_bytes.hpp"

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

// How many of the relay's media calls came before its last reconnect.
std::size_t media_before_last_reconnect(const FakeRelay& relay) {
    std::size_t media = 0, before = 0;
    for (const auto& call : relay.calls) {
        if (call.what == "reconnect") before = media;
        if (call.what != "connect" && call.what != "reconnect" && call.what != "disconnect") ++media;
    }
    return before;
}

// A publisher as OBS and x264 send: video every 40 ms with a keyframe every
// 400 ms, audio every 20 ms (at 10, 30, ...), and for each audio frame a
// VOD-track data message stamped like it that arrives 15 ms later. With
// B-frames the video comes in decode order I P B B P B B P B B, each picture
// shown up to 160 ms after its decode time (the composition offset in its tag
// body). Every payload is unique, so what reached the target tells what it
// was.
class RealPublisher {
public:
    struct Sent {
        std::string what;  // "video", "audio", "data"
        std::int64_t pts = 0;
        std::int64_t composition = 0;
        bool keyframe = false;
    };

    RealPublisher(ControllerHarness& h, std::string id, bool b_frames)
        : h_(h), id_(std::move(id)), b_frames_(b_frames) {}

    // `alongside` is another publisher sending in the same milliseconds.
    void run_to(int end_ms, RealPublisher* alongside = nullptr) {
        for (; t_ < end_ms; ++t_) {
            send_at(t_);
            if (alongside) alongside->send_at(alongside->t_++);
            h_.dispatch_buffers();
            h_.clock.advance_ms(1);
            if (t_ % 20 == 0) h_.settle();
        }
        h_.settle();
    }
    int now() const { return t_; }
    const Sent* sent(const RelayCall& call) const {
        if (!call.data) return nullptr;
        const auto it = sent_.find(*call.data);
        return it == sent_.end() ? nullptr : &it->second;
    }

private:
    void send_at(int t) {
        if (t % 40 == 0) send_video(t);
        if (t % 20 == 10) {
            SharedBytes audio = share_bytes(Bytes{0xAF, 0x01, Byte(t >> 8), Byte(t)});
            sent_[*audio] = {"audio", t};
            h_.audio(id_, audio, t);
        }
        if (t % 20 == 5 && t >= 25) {
            const int pts = t - 15;
            SharedBytes data = share_bytes(metadata_test::cat({metadata_test::str("additionalMedia"), {0x03},
                                                               metadata_test::entry("pts", metadata_test::num(pts)),
                                                               metadata_test::kEnd}));
            sent_[*data] = {"data", pts};
            h_.data(id_, data, pts);
        }
    }
    void send_video(int t) {
        static constexpr int kPresented[] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8};  // per decode position in the GOP
        const int k = (t / 40) % 10;
        const int composition = b_frames_ ? (kPresented[k] + 2 - k) * 40 : 0;
        const bool key = k == 0;
        SharedBytes frame = share_bytes(Bytes{Byte(key ? 0x17 : 0x27), 0x01, 0x00, Byte(composition >> 8),
                                              Byte(composition), Byte(t >> 8), Byte(t)});
        sent_[*frame] = {"video", t, composition, key};
        h_.video(id_, frame, t);
    }

    ControllerHarness& h_;
    std::string id_;
    bool b_frames_;
    int t_ = 0;
    std::map<Bytes, Sent> sent_;
};

struct CutCase {
    const char* name;
    const char* cut;  // "opening", "rebuild", "skip", "switch"
    bool b_frames;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class FirstFramesAfterACut : public ::testing::TestWithParam<CutCase> {};

// The cut comes at 1290 ms, between keyframes and right after a picture shown
// late. Video resumes at a keyframe, audio and the VOD track's data messages
// with it. All three move by one offset, so the spacing the publisher sent
// between them stays; the keyframe goes on one frame interval after the last
// decode time and is presented after every picture already sent; nothing goes
// back, and nothing from after the keyframe is lost.
TEST_P(FirstFramesAfterACut, ResumeAtAKeyframeWithOneOffsetForAllMedia) {
    const CutCase& c = GetParam();
    const std::string cut = c.cut;
    ControllerHarness h;
    if (cut == "skip") h.controller->_change_delay(1000);
    h.publish("stream_1");
    h.run(h.controller->_on_key_received("stream_1", "k"));
    h.video("stream_1", kAvcHeader, 0);
    RealPublisher obs(h, "stream_1", c.b_frames);
    if (cut != "opening") h.metadata("stream_1");
    obs.run_to(1290);
    std::shared_ptr<FakeRelay> relay = h.relay_of("stream_1");
    std::size_t before = relay ? relay->media().size() : 0;

    if (cut == "opening") {
        h.metadata("stream_1");
        relay = h.relay_of("stream_1");
    } else if (cut == "rebuild") {
        relay->lose_connection();
        obs.run_to(1340);
        h.settle();
        before = media_before_last_reconnect(*relay);
        ASSERT_TRUE(relay->connected);
    } else if (cut == "skip") {
        h.controller->_goto_live();
    } else {
        h.controller->_change_delay(500);  // builds from live; the switch replays a held keyframe
    }
    ASSERT_TRUE(relay);
    obs.run_to(2600);
    if (cut == "opening" || cut == "rebuild") {
        before = cut == "opening" ? 0 : before;
    } else if (cut == "switch") {
        // The cut is where a video timestamp's source went back.
        const auto media = relay->media();
        std::int64_t last_pts = -1;
        for (std::size_t i = 0; i < media.size(); ++i) {
            const auto* sent = obs.sent(media[i]);
            if (!sent || sent->what != "video") continue;
            if (sent->pts < last_pts) {
                before = i;
                break;
            }
            last_pts = sent->pts;
        }
        ASSERT_NE(before, relay->media().size() == 0 ? 0 : std::size_t{0}) << "no switch seen";
    }

    // What the target had before the cut (on the same connection), and after.
    const auto media = relay->media();
    std::int64_t last_video = -1, last_audio = -1, presented = -1;
    if (cut == "skip" || cut == "switch") {
        for (std::size_t i = 0; i < before; ++i) {
            const auto* sent = obs.sent(media[i]);
            if (!sent) continue;
            if (sent->what == "video") {
                last_video = media[i].timestamp;
                presented = std::max<std::int64_t>(presented, media[i].timestamp + sent->composition);
            }
            if (sent->what == "audio") last_audio = media[i].timestamp;
        }
        ASSERT_GE(last_video, 0);
    }
    if (cut == "skip") {
        // The B-frames that complete the pictures already sent leave first, on the old timeline.
        for (; before < media.size(); ++before) {
            const auto* sent = obs.sent(media[before]);
            if (!sent || sent->what != "video" || sent->keyframe ||
                static_cast<std::int64_t>(media[before].timestamp) + sent->composition >= presented) {
                break;
            }
            EXPECT_GT(static_cast<std::int64_t>(media[before].timestamp), last_video);
            last_video = media[before].timestamp;
        }
    }
    std::vector<std::pair<RelayCall, RealPublisher::Sent>> after;
    for (std::size_t i = before; i < media.size(); ++i) {
        if (const auto* sent = obs.sent(media[i])) after.emplace_back(media[i], *sent);
    }
    ASSERT_GT(after.size(), 20u);
    const auto& [first_call, first] = after.front();
    EXPECT_EQ(first.what, "video") << "nothing ahead of the picture";
    EXPECT_TRUE(first.keyframe);
    const std::int64_t shift = static_cast<std::int64_t>(first_call.timestamp) - first.pts;
    if (cut == "opening" || cut == "rebuild") {
        EXPECT_EQ(first_call.timestamp, 0u);  // a new connection starts at 0
    } else {
        // One frame interval after the last decode time, or after the last
        // picture shown, whichever is later.
        EXPECT_EQ(static_cast<std::int64_t>(first_call.timestamp),
                  std::max(last_video + 40, presented + 40 - first.composition));
        EXPECT_GT(first_call.timestamp + first.composition, presented) << "a picture from before the cut shows after it";
    }
    std::map<std::string, std::int64_t> last{{"video", last_video}, {"audio", last_audio}, {"data", -1}};
    std::map<std::string, std::int64_t> last_pts;
    for (const auto& [call, sent] : after) {
        EXPECT_EQ(static_cast<std::int64_t>(call.timestamp) - sent.pts, shift)
            << sent.what << " at " << sent.pts << ": the spacing between the media moved";
        EXPECT_GT(static_cast<std::int64_t>(call.timestamp), last[sent.what]) << sent.what << " at " << sent.pts;
        last[sent.what] = call.timestamp;
        if (last_pts.count(sent.what)) {
            EXPECT_EQ(sent.pts - last_pts[sent.what], sent.what == "video" ? 40 : 20) << sent.what << " lost";
        }
        last_pts[sent.what] = sent.pts;
    }
    EXPECT_GT(last_pts.count("data"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, FirstFramesAfterACut,
                         ::testing::Values(CutCase{"opening", "opening", false},
                                           CutCase{"opening_b_frames", "opening", true},
                                           CutCase{"rebuild", "rebuild", false},
                                           CutCase{"rebuild_b_frames", "rebuild", true},
                                           CutCase{"skip_to_live", "skip", false},
                                           CutCase{"skip_to_live_b_frames", "skip", true},
                                           CutCase{"build_switch", "switch", false},
                                           CutCase{"build_switch_b_frames", "switch", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// At delay 0 a relay opens on the first onMetaData, and the first keyframe
// comes while it connects: the frames from the stream's latest keyframe are
// kept and follow the headers and metadata, so nothing from that keyframe on
// is lost. A rebuild after a loss keeps nothing: the target resumes at the
// first keyframe after the reconnect.
TEST(RelayOpening, KeepsTheFramesFromTheLatestKeyframeWhileItConnects) {
    for (const bool rebuild : {false, true}) {
        SCOPED_TRACE(rebuild ? "rebuild" : "opening");
        ControllerHarness h;
        h.prepare_relay = [](FakeRelay& relay) { relay.connect_delay = std::chrono::milliseconds(30); };
        h.publish("stream_1");
        h.run(h.controller->_on_key_received("stream_1", "k"));
        h.video("stream_1", kAvcHeader, 0);
        RealPublisher obs(h, "stream_1", true);
        h.metadata("stream_1");  // as OBS, before its frames: the relay opens
        std::shared_ptr<FakeRelay> relay;
        std::size_t before = 0;
        if (rebuild) {
            while (!h.relay_of("stream_1")) obs.run_to(obs.now() + 1);
            relay = h.relay_of("stream_1");
            obs.run_to(1290);
            relay->lose_connection();
            obs.run_to(1300);
            while (!relay->connected) obs.run_to(obs.now() + 1);
            before = media_before_last_reconnect(*relay);
        } else {
            while (!h.relay_of("stream_1")) obs.run_to(obs.now() + 1);
            relay = h.relay_of("stream_1");
        }
        const int connected_at = obs.now();
        ASSERT_GT(connected_at, 0) << "the connect took no time";
        obs.run_to(connected_at + 1200);

        std::vector<RealPublisher::Sent> arrived;
        for (std::size_t i = before; i < relay->media().size(); ++i) {
            if (const auto* sent = obs.sent(relay->media()[i])) arrived.push_back(*sent);
        }
        ASSERT_FALSE(arrived.empty());
        EXPECT_EQ(arrived.front().what, "video");
        EXPECT_TRUE(arrived.front().keyframe);
        if (rebuild) {
            EXPECT_GE(arrived.front().pts, connected_at);
        } else {
            EXPECT_EQ(arrived.front().pts, connected_at / 400 * 400) << "the latest keyframe before the connect";
        }
        std::map<std::string, std::int64_t> last;
        for (const auto& sent : arrived) {
            if (last.count(sent.what)) EXPECT_EQ(sent.pts - last[sent.what], sent.what == "video" ? 40 : 20) << sent.what;
            last[sent.what] = sent.pts;
        }
    }
}

// The Twitch direct mode forwards one stream; when it leaves mid-GOP at
// delay 0, the other canvas takes over. Its relay opens then, and its first
// frames after the headers and metadata start at its latest keyframe from
// before the takeover: nothing from that keyframe on is lost or sent twice.
TEST(RelayOpening, ATakeoverStartsAtTheLatestKeyframeOfTheStreamTakingOver) {
    ControllerHarness h;
    h.prepare_relay = [](FakeRelay& relay) { relay.connect_delay = std::chrono::milliseconds(30); };
    RealPublisher first(h, "stream_1", true), second(h, "stream_2", true);
    for (const char* id : {"stream_1", "stream_2"}) {
        h.publish(id);
        h.video(id, kAvcHeader, 0);
        h.metadata(id);
    }
    h.run(h.controller->_on_key_received("stream_1", "k"));
    ASSERT_EQ(h.stream("stream_2")->relay, nullptr) << "only one stream is forwarded";
    first.run_to(1290, &second);  // keyframes at 0, 400, 800, 1200
    ASSERT_TRUE(h.relay_of("stream_1"));
    h.run(h.controller->_on_disconnected("stream_1"));
    const int left_at = second.now();
    second.run_to(left_at + 1200);

    const std::shared_ptr<FakeRelay> relay = h.relay_of("stream_2");
    ASSERT_TRUE(relay);
    const auto media = relay->media();
    std::vector<RealPublisher::Sent> arrived;
    std::size_t first_frame = media.size();
    for (std::size_t i = 0; i < media.size(); ++i) {
        const auto* sent = second.sent(media[i]);
        if (!sent) continue;
        if (arrived.empty()) first_frame = i;
        arrived.push_back(*sent);
    }
    ASSERT_FALSE(arrived.empty());
    ASSERT_GE(first_frame, 2u);
    EXPECT_EQ(media[0].what, "metadata");
    EXPECT_TRUE(std::any_of(media.begin(), media.begin() + first_frame,
                            [](const RelayCall& call) { return call.data == kAvcHeader; }));
    EXPECT_EQ(arrived.front().what, "video");
    EXPECT_TRUE(arrived.front().keyframe);
    EXPECT_EQ(arrived.front().pts, left_at / 400 * 400) << "the latest keyframe before the takeover";
    std::map<std::string, std::int64_t> last;
    for (const auto& sent : arrived) {
        if (last.count(sent.what)) EXPECT_EQ(sent.pts - last[sent.what], sent.what == "video" ? 40 : 20) << sent.what;
        last[sent.what] = sent.pts;
    }
    EXPECT_GE(last["video"], left_at + 1200 - 80) << "the live frames follow";
}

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
