// What viewers see around a delay change, on a fake clock with one tick per
// millisecond: a larger delay builds while the output keeps the applied one,
// and both the switch and a skip to live resume video at a keyframe, audio
// with it. Frames are released as the controller receives them (frames due on
// arrival at once, the rest in batches) and pass a KeyframeGate, as the
// controller's hand-off to its relay does.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frames.hpp"
#include "ring_buffer/keyframe_gate.hpp"
#include "ring_buffer/media_sync_buffer.hpp"

namespace tarvolin::buffer {
namespace {

// One frame as the owner received it; pts is the arrival in ms on the test's timeline.
struct Seen {
    char medium;  // 'v' or 'a'
    std::int64_t pts;
    std::int64_t at;
    bool keyframe;
    bool after_cut;
};

struct Stream {
    int gop_ms = 0;        // a video keyframe every gop_ms (0: frames carry no keyframe flag)
    int first_key_ms = 0;  // the timeline's keyframes fall on first_key_ms + k * gop_ms
    bool is_key(int t) const { return gop_ms > 0 && ((t - first_key_ms) % gop_ms + gop_ms) % gop_ms == 0; }
};

// Video every 100 ms (at 10, 110, ...), audio every 20 ms (at 5, 25, ...):
// no frame comes due at the old delay in the very tick of a switch.
bool video_at(int t) { return ((t % 100) + 100) % 100 == 10; }
bool audio_at(int t) { return ((t % 20) + 20) % 20 == 5; }

class Viewer {
public:
    Viewer(FakeClock& clock, std::int64_t delay) {
        auto record = [this](const PacketPtr& frame) {
            const KeyframeGate::Verdict verdict = gate_.admit(*frame, keyframes_);
            if (verdict == KeyframeGate::Verdict::turned_away) {
                ++turned_away_;
                return;
            }
            seen_.push_back({medium_name(frame->media_type)[0], *frame->pts, now_, frame->keyframe,
                             verdict == KeyframeGate::Verdict::first_after_cut});
        };
        buffer_ = std::make_unique<MediaSyncBuffer>(120.0, delay, record, record, clock, DispatchMode::manual,
                                                    [record](ReleasedFrames&& frames) {
                                                        for (const auto& f : frames.video) record(f);
                                                        for (const auto& f : frames.audio) record(f);
                                                    });
        buffer_->start();
    }

    // Ticks from `from` to `to` ms, with `changes` (time, delay; a negative
    // delay means skip to live) applied before that millisecond's frames.
    void run(FakeClock& clock, const Stream& stream, int from, int to,
             const std::map<int, std::int64_t>& changes = {}) {
        for (int t = from; t <= to; ++t) {
            now_ = t;
            if (auto change = changes.find(t); change != changes.end()) {
                if (change->second < 0) buffer_->reset_to_live();
                else buffer_->set_delay_ms(change->second);
            }
            if (video_at(t)) {
                auto frame = test::make_frame(t);
                frame->keyframe = stream.is_key(t);
                keyframes_ = keyframes_ || frame->keyframe;
                buffer_->enqueue_video(frame);
            }
            if (audio_at(t)) buffer_->enqueue_audio(test::make_frame(t));
            buffer_->dispatch_once();
            clock.advance_ms(1);
        }
    }

    std::vector<Seen> seen(char medium, std::int64_t from_at = INT64_MIN) const {
        std::vector<Seen> out;
        for (const Seen& s : seen_) {
            if (s.medium == medium && s.at >= from_at) out.push_back(s);
        }
        return out;
    }
    MediaSyncBuffer& buffer() { return *buffer_; }
    // Frames of either medium the gate turned away.
    std::int64_t turned_away() const { return turned_away_; }

private:
    std::vector<Seen> seen_;
    std::int64_t now_ = 0;
    KeyframeGate gate_;
    bool keyframes_ = false;  // the video has carried a keyframe flag
    std::int64_t turned_away_ = 0;
    std::unique_ptr<MediaSyncBuffer> buffer_;
};

struct BuildCase {
    const char* name;
    std::int64_t from_delay;
    std::int64_t to_delay;
    Stream stream;
    std::int64_t restart;    // the release restarts with the frames that arrived from then on
    std::int64_t switch_at;  // when the output switches to the new delay
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class DelayBuild : public ::testing::TestWithParam<BuildCase> {};

// The raise comes at 0; the build is complete at to - from, and the switch
// then waits for a keyframe held to be the new delay old.
TEST_P(DelayBuild, KeepsTheAppliedDelayAndRestartsAtAKeyframe) {
    const BuildCase& c = GetParam();
    FakeClock clock;
    Viewer viewer(clock, c.from_delay);
    const std::int64_t d = c.from_delay, t = c.to_delay, switch_at = c.switch_at;
    viewer.run(clock, c.stream, -3000, 9000, {{0, t}});
    EXPECT_FALSE(viewer.buffer().is_buffering());

    for (char medium : {'v', 'a'}) {
        SCOPED_TRACE(medium);
        std::map<std::int64_t, int> times_seen;
        bool restarted = false;
        for (const Seen& s : viewer.seen(medium)) {
            ++times_seen[s.pts];
            const std::int64_t delay = s.at - s.pts;
            // A frame passed on live in the very tick of the switch is
            // still shown at the old delay.
            if (!restarted && (s.at < switch_at || (s.at == switch_at && delay == d) || s.pts < c.restart)) {
                // Up to the switch, and for what arrived before the restart
                // point and was not shown yet, the applied delay.
                ASSERT_EQ(delay, d) << s.pts << " seen at " << s.at;
            } else {
                if (!restarted) {
                    if (medium == 'v' && c.stream.gop_ms > 0) {
                        EXPECT_TRUE(s.keyframe) << s.pts;
                    }
                    EXPECT_GE(s.pts, c.restart);
                }
                restarted = true;
                ASSERT_EQ(delay, t) << s.pts << " seen at " << s.at;
            }
        }
        EXPECT_TRUE(restarted);
        // Nothing is lost, and only what was shown before the switch and
        // comes after the restart point is shown twice.
        for (int arrival = -3000; arrival <= 9000 - t; ++arrival) {
            if (!(medium == 'v' ? video_at(arrival) : audio_at(arrival))) continue;
            const bool twice =
                arrival >= c.restart && (arrival + d < switch_at || (d == 0 && arrival == switch_at));
            EXPECT_EQ(times_seen[arrival], twice ? 2 : 1) << arrival;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DelayBuild,
    ::testing::Values(
        // From live: frames pass on at once; the switch waits until the
        // first keyframe since the raise is 2 s old and restarts there, not
        // at the inter frame that came first. No gap in the output.
        BuildCase{"from_live", 0, 2000, Stream{500, 210}, 210, 2210},
        // From 5 s to 10 s (scaled): the 1 s delay stays while 3 s build,
        // until the oldest keyframe held is 3 s old.
        BuildCase{"from_a_delay", 1000, 3000, Stream{500, 10}, -990, 2010},
        // Keyframes far apart: the old delay stays until the one held is old enough.
        BuildCase{"sparse_keyframes", 2000, 2500, Stream{3000, 10}, 10, 2510},
        // No keyframe flags: the switch comes with the build and restarts at
        // the frames as old as the new delay.
        BuildCase{"without_keyframe_flags", 1000, 3000, Stream{}, -1000, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

struct SkipCase {
    const char* name;
    std::int64_t delay;  // before the skip (a build from 0 towards it when `building`)
    bool building;
    Stream stream;
    std::int64_t first_video;  // the first video frame seen after the skip at 0
    std::int64_t first_audio;
    std::int64_t turned_away;  // frames (both media) dropped while waiting for the keyframe
};

void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class SkipToLive : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkipToLive, ResumesVideoAtAKeyframeAndAudioWithIt) {
    const SkipCase& c = GetParam();
    FakeClock clock;
    Viewer viewer(clock, c.building ? 0 : c.delay);
    viewer.run(clock, c.stream, -3000, -1, c.building ? std::map<int, std::int64_t>{{-2000, c.delay}}
                                                       : std::map<int, std::int64_t>{});
    const std::int64_t turned_away_before = viewer.turned_away();
    viewer.run(clock, c.stream, 0, 1000, {{0, -1}});

    const auto video = viewer.seen('v', 0), audio = viewer.seen('a', 0);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video.front().pts, c.first_video);
    EXPECT_EQ(video.front().at, c.first_video);  // live again
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(audio.front().pts, c.first_audio);
    // The first of each medium after a cut is marked, and only that one.
    const bool cut = c.turned_away > 0 || c.stream.gop_ms == 0;
    EXPECT_EQ(video.front().after_cut, c.delay > 0 && cut);
    EXPECT_EQ(audio.front().after_cut, c.delay > 0 && cut);
    EXPECT_FALSE(video.back().after_cut);
    EXPECT_FALSE(audio.back().after_cut);
    EXPECT_EQ(viewer.turned_away() - turned_away_before, c.turned_away);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SkipToLive,
    ::testing::Values(SkipCase{"from_a_delay", 2000, false, Stream{1000, 310}, 310, 325, 3 + 16},
                      // The output stayed live through a build from 0: nothing it
                      // would show is skipped, so no cut and no wait.
                      SkipCase{"from_a_build", 2000, true, Stream{1000, 310}, 10, 5, 0},
                      // Nothing held, nothing cut: no wait.
                      SkipCase{"from_live", 0, false, Stream{1000, 310}, 10, 5, 0},
                      // No keyframe flags to wait for.
                      SkipCase{"without_keyframe_flags", 2000, false, Stream{}, 10, 5, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvolin::buffer
