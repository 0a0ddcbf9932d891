// Outgoing timestamps per stream, and the mode derived from the buffers.

#include <gtest/gtest.h>

#include "server/controller/controller_mode.hpp"
#include "server/controller/forward_timeline.hpp"

namespace tarvolin::controller {
namespace {

// Drives ForwardTimeline frame by frame and compares the outgoing timestamps with values worked
// out by hand, then checks which mode string derive_mode picks for given inputs. Each medium keeps
// its own offset, last timestamp and frame interval, but the first frame of either medium sets the
// origin for both. Order matters throughout: every next() call changes what a later call returns,
// so each table row and each test begins with a fresh timeline.
struct Step {
    Medium medium;
    std::optional<std::int64_t> pts;
    std::uint32_t ts;
};

void run_steps(const char* name, const std::vector<Step>& steps) {
    ForwardTimeline timeline;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        EXPECT_EQ(timeline.next({.medium = step.medium, .pts = step.pts}, 1000.0).ts, step.ts) << name << ", step " << i;
    }
}

constexpr Medium V = Medium::video;
constexpr Medium A = Medium::audio;

// In the step-back row, 1000 would map to 0, below the last 66, so the result is 66 + 33 = 99. The
// offset then becomes 1000 - 99 = 901, which turns 1033 into 132.
TEST(ForwardTimeline, TimestampTable) {
    run_steps("first pts maps to 0", {{V, 5000, 0}, {V, 5033, 33}, {V, 5066, 66}});
    run_steps("equal timestamps repeat", {{V, 100, 0}, {V, 140, 40}, {V, 140, 40}});
    run_steps("below the offset clamps to 0 without re-anchoring", {{V, 5000, 0}, {V, 4000, 0}, {V, 5010, 10}});
    // A replay after a delay build: the first frame again goes one frame
    // interval after the last, not 1 ms (an overlap a decoder reports).
    run_steps("step back continues by the frame interval and re-anchors",
              {{V, 1000, 0}, {V, 1033, 33}, {V, 1066, 66}, {V, 1000, 99}, {V, 1033, 132}});
    run_steps("each medium by its own interval",
              {{V, 0, 0}, {A, 0, 0}, {A, 23, 23}, {V, 33, 33}, {A, 46, 46}, {V, 66, 66}, {A, 0, 69}, {V, 0, 99},
               {A, 23, 92}, {V, 33, 132}});
    // Audio has sent only one frame when it steps back from 100 to 90, so it has no interval of
    // its own; video's 500 is not borrowed, and the result is 100 + 1.
    run_steps("no interval known yet: last + 1", {{V, 0, 0}, {V, 500, 500}, {A, 100, 100}, {A, 90, 101}});
    run_steps("forward jumps stay", {{V, 0, 0}, {V, 33, 33}, {V, 9033, 9033}});
    run_steps("audio shares the stream's origin", {{V, 5000, 0}, {A, 5010, 10}, {A, 5033, 33}, {V, 5033, 33}});
    run_steps("audio first sets the origin for video too", {{A, 2000, 0}, {V, 2040, 40}, {V, 1990, 41}});
}

ForwardTimestamp next(ForwardTimeline& timeline, Medium medium, std::int64_t pts) {
    return timeline.next({.medium = medium, .pts = pts}, 0);
}

// A cut (a skip to live, the switch to a built delay, an opening) is taken
// at the video keyframe that resumes: both media move by one offset, so the
// spacing the publisher sent between them stays; the keyframe's decode time
// goes on one interval after the last, its presentation time after every
// picture sent, and audio from before it belongs to the span left out.
TEST(ForwardTimeline, CutMovesBothMediaByOneOffset) {
    struct Sent {
        Medium medium;
        std::int64_t pts;
        std::int64_t composition;
        bool keyframe;
    };
    struct Case {
        const char* name;
        bool gate_cut;  // the gate saw the cut (skip, opening); else a replayed keyframe (switch)
        std::vector<Sent> before;
        Sent resume;
        std::uint32_t resume_ts;
        // Audio after the resume point: pts, then the expected ts (-1: not sent).
        std::vector<std::pair<std::int64_t, std::int64_t>> audio_after;
    };
    const Case cases[] = {
        // Video ends at 80, audio at 90 (10 ms after the picture); after
        // the skip audio stays 10 ms after the picture it goes with.
        {"skip_forward", true,
         {{V, 0, 0, true}, {A, 10, 0, false}, {V, 40, 0, false}, {A, 30, 0, false}, {A, 50, 0, false},
          {V, 80, 0, false}, {A, 70, 0, false}, {A, 90, 0, false}},
         {V, 5000, 0, true}, 120, {{4990, -1}, {5010, 130}, {5030, 150}}},
        // The last audio lies ahead of the video: the keyframe goes after it.
        {"audio_ahead", true,
         {{V, 0, 0, true}, {A, 0, 0, false}, {V, 40, 0, false}, {A, 100, 0, false}, {A, 150, 0, false}},
         {V, 3000, 0, true}, 200, {{3000, 200}, {3020, 220}}},
        // A build switch replays a keyframe held back: no gate cut, the step back says it.
        {"switch_replay", false,
         {{V, 1000, 0, true}, {A, 1010, 0, false}, {V, 1040, 0, false}, {A, 1030, 0, false}, {V, 1080, 0, false},
          {A, 1050, 0, false}},
         {V, 1000, 0, true}, 120, {{990, -1}, {1010, 130}, {1030, 150}}},
        // B-frames: the last picture sent shows at 80 + 120 = 200; the new
        // keyframe (shown 40 ms after its decode) is presented after it.
        {"b_frames", true,
         {{V, 0, 40, true}, {V, 40, 120, false}, {V, 80, 120, false}, {A, 60, 0, false}},
         {V, 9000, 40, true}, 200, {{9000, 200}, {9020, 220}}},
        // Nothing sent yet (an opening): the keyframe is the origin.
        {"opening", true, {}, {V, 7000, 80, true}, 0, {{6990, -1}, {7000, 0}, {7023, 23}}},
    };
    for (const Case& c : cases) {
        ForwardTimeline timeline;
        for (const Sent& s : c.before) {
            timeline.next({.medium = s.medium, .pts = s.pts, .composition_ms = s.composition, .keyframe = s.keyframe},
                          0);
        }
        const ForwardTimestamp resumed = timeline.next({.medium = V,
                                                        .pts = c.resume.pts,
                                                        .composition_ms = c.resume.composition,
                                                        .keyframe = true,
                                                        .after_cut = c.gate_cut},
                                                       0);
        EXPECT_EQ(resumed.ts, c.resume_ts) << c.name;
        EXPECT_EQ(timeline.offset(V), timeline.offset(A)) << c.name;
        for (const auto& [pts, ts] : c.audio_after) {
            const ForwardTimestamp audio = next(timeline, A, pts);
            EXPECT_EQ(audio.before_cut, ts < 0) << c.name << " audio " << pts;
            if (ts >= 0) EXPECT_EQ(audio.ts, static_cast<std::uint32_t>(ts)) << c.name << " audio " << pts;
        }
        // The next picture keeps its spacing from the keyframe.
        EXPECT_EQ(next(timeline, V, c.resume.pts + 40).ts, c.resume_ts + 40) << c.name;
    }
}

// Data messages travel on the audio's clock: after a cut they move with it,
// and those stamped before the resuming keyframe are not sent (never at 0).
TEST(ForwardTimeline, DataMessagesFollowTheCut) {
    ForwardTimeline timeline;
    for (std::int64_t pts : {0, 40, 80}) next(timeline, V, pts);
    for (std::int64_t pts : {10, 30, 50, 70, 90}) next(timeline, A, pts);
    EXPECT_EQ(next(timeline, Medium::data, 60).ts, 60u);
    timeline.next({.medium = V, .pts = 5000, .keyframe = true, .after_cut = true}, 0);  // resumes at 120
    EXPECT_TRUE(next(timeline, Medium::data, 4995).before_cut);
    EXPECT_EQ(next(timeline, Medium::data, 5000).ts, 120u);
    EXPECT_EQ(next(timeline, Medium::data, 5033).ts, 153u);
    EXPECT_EQ(timeline.last(A), 90);  // a data message moves no medium's last timestamp
}

TEST(ForwardTimeline, ReportsOffsetAndRegression) {
    ForwardTimeline timeline;
    const ForwardTimestamp first = next(timeline, V, 5000);
    EXPECT_TRUE(first.offset_set);
    EXPECT_EQ(first.last, -1);
    EXPECT_FALSE(first.regressed_from);
    next(timeline, V, 8000);
    next(timeline, V, 8033);
    const ForwardTimestamp back = next(timeline, V, 6000);
    EXPECT_FALSE(back.offset_set);
    EXPECT_EQ(back.regressed_from, 1000);
    EXPECT_EQ(back.last, 3033);
    EXPECT_EQ(back.ts, 3066u);
    EXPECT_EQ(timeline.offset(V), 6000 - 3066);
    EXPECT_EQ(timeline.offset(A), 5000);
}

TEST(ForwardTimeline, RestartBeginsAgainAtZeroFromEitherMedium) {
    ForwardTimeline timeline;
    next(timeline, V, 1000);
    next(timeline, V, 9000);
    timeline.restart(0);
    EXPECT_FALSE(timeline.last(V));
    EXPECT_EQ(next(timeline, A, 9020).ts, 0u);
    EXPECT_EQ(next(timeline, V, 9033).ts, 13u);
}

TEST(ForwardTimeline, FramesWithoutPtsCountWallTimeFromTheBase) {
    ForwardTimeline timeline;
    EXPECT_EQ(timeline.next({.medium = V}, 100.0).ts, 0u);
    EXPECT_EQ(timeline.next({.medium = V}, 100.25).ts, 250u);
    EXPECT_EQ(timeline.next({.medium = A}, 100.5).ts, 500u);
    // The wall clock stepping back: the last step again, and the shared base moves.
    EXPECT_EQ(timeline.next({.medium = V}, 100.1).ts, 500u);
    EXPECT_EQ(timeline.next({.medium = A}, 100.2).ts, 600u);
    timeline.restart(200.0);
    EXPECT_EQ(timeline.next({.medium = V}, 200.5).ts, 500u);
}

TEST(ControllerMode, DerivedFromRunningBuffersDelayAndConnection) {
    struct Case {
        bool building;
        long long delay_ms;
        bool connected;
        const char* mode;
    };
    const Case cases[] = {
        {true, 5000, true, "building_delay"},  {true, 0, true, "building_delay"},
        {false, 5000, true, "delayed"},        {false, 3000, false, "disconnected"},
        {false, 0, true, "live"},              {false, 0, false, "disconnected"},
        {true, 5000, false, "disconnected"},
    };
    // A lost connection outranks everything, then a running build, then a non-zero delay; "live"
    // is what remains.
    for (const Case& c : cases) {
        EXPECT_EQ(derive_mode(c.building, c.delay_ms, c.connected), c.mode)
            << c.building << " " << c.delay_ms << " " << c.connected;
    }
}

}  // namespace
}  // namespace tarvolin::controller
