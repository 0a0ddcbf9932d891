// Outgoing timestamps per stream, and the mode derived from the buffers.

#include <gtest/gtest.h>

#include "server/controller/controller_mode.hpp"
#include "server/controller/forward_timeline.hpp"

namespace tarvolin::controller {
namespace {

struct Step {
    Medium medium;
    std::optional<std::int64_t> pts;
    std::uint32_t ts;
};

void run_steps(const char* name, const std::vector<Step>& steps) {
    ForwardTimeline timeline;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        EXPECT_EQ(timeline.next(step.medium, step.pts, 1000.0).ts, step.ts) << name << ", step " << i;
    }
}

constexpr Medium V = Medium::video;
constexpr Medium A = Medium::audio;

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
    run_steps("no interval known yet: last + 1", {{V, 0, 0}, {V, 500, 500}, {A, 100, 100}, {A, 90, 101}});
    run_steps("forward jumps stay", {{V, 0, 0}, {V, 33, 33}, {V, 9033, 9033}});
    run_steps("audio shares the stream's origin", {{V, 5000, 0}, {A, 5010, 10}, {A, 5033, 33}, {V, 5033, 33}});
    run_steps("audio first sets the origin for video too", {{A, 2000, 0}, {V, 2040, 40}, {V, 1990, 41}});
}

// After a cut (a skip to live) each medium goes on one frame interval after
// its last timestamp, however far its own timestamps jumped.
TEST(ForwardTimeline, FirstFrameAfterACutContinuesByTheInterval) {
    ForwardTimeline timeline;
    for (std::int64_t pts : {0, 40, 80}) timeline.next(V, pts, 0);
    for (std::int64_t pts : {10, 30, 50}) timeline.next(A, pts, 0);
    EXPECT_EQ(timeline.next(V, 5080, 0, true).ts, 120u);
    EXPECT_EQ(timeline.next(V, 5120, 0).ts, 160u);
    EXPECT_EQ(timeline.next(A, 5090, 0, true).ts, 70u);
    EXPECT_EQ(timeline.next(A, 5110, 0).ts, 90u);
    EXPECT_EQ(timeline.next(V, 5160, 0, true).ts, 200u);  // already in step: unchanged
    EXPECT_EQ(timeline.next(V, 100, 0, true).ts, 240u);   // a step back as well
}

TEST(ForwardTimeline, ReportsOffsetAndRegression) {
    ForwardTimeline timeline;
    const ForwardTimestamp first = timeline.next(V, 5000, 0);
    EXPECT_TRUE(first.offset_set);
    EXPECT_EQ(first.last, -1);
    EXPECT_FALSE(first.regressed_from);
    timeline.next(V, 8000, 0);
    timeline.next(V, 8033, 0);
    const ForwardTimestamp back = timeline.next(V, 6000, 0);
    EXPECT_FALSE(back.offset_set);
    EXPECT_EQ(back.regressed_from, 1000);
    EXPECT_EQ(back.last, 3033);
    EXPECT_EQ(back.ts, 3066u);
    EXPECT_EQ(timeline.offset(V), 6000 - 3066);
    EXPECT_EQ(timeline.offset(A), 5000);
}

TEST(ForwardTimeline, RestartBeginsAgainAtZeroFromEitherMedium) {
    ForwardTimeline timeline;
    timeline.next(V, 1000, 0);
    timeline.next(V, 9000, 0);
    timeline.restart(0);
    EXPECT_FALSE(timeline.last(V));
    EXPECT_EQ(timeline.next(A, 9020, 0).ts, 0u);
    EXPECT_EQ(timeline.next(V, 9033, 0).ts, 13u);
}

TEST(ForwardTimeline, FramesWithoutPtsCountWallTimeFromTheBase) {
    ForwardTimeline timeline;
    EXPECT_EQ(timeline.next(V, std::nullopt, 100.0).ts, 0u);
    EXPECT_EQ(timeline.next(V, std::nullopt, 100.25).ts, 250u);
    EXPECT_EQ(timeline.next(A, std::nullopt, 100.5).ts, 500u);
    // The wall clock stepping back: the last step again, and the shared base moves.
    EXPECT_EQ(timeline.next(V, std::nullopt, 100.1).ts, 500u);
    EXPECT_EQ(timeline.next(A, std::nullopt, 100.2).ts, 600u);
    timeline.restart(200.0);
    EXPECT_EQ(timeline.next(V, std::nullopt, 200.5).ts, 500u);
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
    for (const Case& c : cases) {
        EXPECT_EQ(derive_mode(c.building, c.delay_ms, c.connected), c.mode)
            << c.building << " " << c.delay_ms << " " << c.connected;
    }
}

}  // namespace
}  // namespace tarvolin::controller
