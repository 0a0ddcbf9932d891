// Frame flow through one queue: intake, stamping, release on arrival (live,
// and the pass-through during a build), pruning, the release step, and the
// output around a build. Runs on a fake clock.

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "frames.hpp"
#include "ring_buffer/delay_queue.hpp"

namespace tarvolin::buffer {
namespace {

using test::make_frame;
using test::plus_ms;
using Intake = DelayQueue::Intake;

// Gives each test a fake clock and a recorder of the frames passed to the callback. The recorder
// is built from the clock, so the clock is declared first. Queues made by started() hold the
// recorder's callback, and tests that create several queues in a loop clear the recorder between
// them.
class DelayQueueFlow : public ::testing::Test {
protected:
    FakeClock clock;
    test::Recorder recorder{clock};

    std::unique_ptr<DelayQueue> started(double span_s, std::int64_t delay_ms, bool with_callback = true) {
        auto queue = std::make_unique<DelayQueue>(span_s, delay_ms, with_callback ? recorder.callback() : nullptr,
                                                  clock);
        queue->start();
        return queue;
    }
};

TEST_F(DelayQueueFlow, StoppedQueueRefusesWithoutTouchingTheFrame) {
    DelayQueue queue(120.0, 0, recorder.callback(), clock);
    auto frame = make_frame(1);
    EXPECT_EQ(queue.enqueue_packet(frame, true), Intake::refused);
    EXPECT_EQ(frame->timestamp, 0.0);
    EXPECT_FALSE(frame->arrival.has_value());
    EXPECT_EQ(queue.stats(), QueueStats{});
}

TEST_F(DelayQueueFlow, StampsOnlyUnstampedFrames) {
    auto queue = started(120.0, 1000);
    auto unstamped = make_frame(1);
    auto stamped = make_frame(2);
    stamped->timestamp = 12.5;
    // An arrival 300 ms in the past can be told apart from a stamp made at enqueue time.
    const auto early = plus_ms(clock.steady_now(), -300);
    stamped->arrival = early;
    queue->enqueue_packet(unstamped);
    queue->enqueue_packet(stamped);
    EXPECT_EQ(unstamped->timestamp, clock.wall_seconds());
    EXPECT_EQ(unstamped->arrival, clock.steady_now());
    EXPECT_EQ(stamped->timestamp, 12.5);
    EXPECT_EQ(stamped->arrival, early);
}

// Live frames leave either on arrival, when the owner allows it, or queued
// with the next release step; the counts are the same.
TEST_F(DelayQueueFlow, LiveModeReleasesEverythingInOrder) {
    for (bool on_arrival : {false, true}) {
        SCOPED_TRACE(on_arrival);
        recorder.clear();
        auto queue = started(120.0, 0);
        for (int pts : {1, 2, 3}) {
            const Intake expected = on_arrival ? Intake::released : Intake::queued;
            EXPECT_EQ(queue->enqueue_packet(make_frame(pts), on_arrival), expected);
        }
        EXPECT_EQ(recorder.pts().size(), on_arrival ? 3u : 0u);
        recorder.release_due(*queue);
        EXPECT_EQ(recorder.pts(), (std::vector<std::int64_t>{1, 2, 3}));
        const QueueStats stats = queue->stats();
        EXPECT_EQ(stats.frames_received, 3);
        EXPECT_EQ(stats.frames_sent, 3);
        EXPECT_EQ(stats.bytes_buffered, 0);
        EXPECT_EQ(stats.applied_delay_ms, 0);
    }
}

// A frame due on arrival but stamped beyond the retention span is pruned
// instead of released.
TEST_F(DelayQueueFlow, AStaleFrameIsNotReleasedOnArrival) {
    auto queue = started(1.0, 0);
    auto stale = make_frame(1);
    stale->arrival = plus_ms(clock.steady_now(), -1000.001);
    EXPECT_EQ(queue->enqueue_packet(stale, true), Intake::queued);
    EXPECT_TRUE(recorder.pts().empty());
    EXPECT_EQ(queue->stats().frames_dropped, 1);
}

TEST_F(DelayQueueFlow, ReleasedFrameIsTheEnqueuedObject) {
    auto queue = started(120.0, 0);
    auto frame = make_frame(7);
    queue->enqueue_packet(frame);
    recorder.release_due(*queue);
    ASSERT_EQ(recorder.releases().size(), 1u);
    EXPECT_EQ(recorder.releases()[0].frame, frame.get());
}

TEST_F(DelayQueueFlow, DelayedModeReleasesAtTheDelayAndRecordsTheAge) {
    struct Case {
        double age_ms;
        bool released;
        std::int64_t applied;
    };
    for (const Case& c : {Case{999.0, false, 0}, Case{1000.0, true, 1000}, Case{1003.7, true, 1003}}) {
        SCOPED_TRACE(c.age_ms);
        recorder.clear();
        auto queue = started(120.0, 1000);
        queue->enqueue_packet(make_frame(1));
        clock.advance_ms(c.age_ms);
        recorder.release_due(*queue);
        EXPECT_EQ(recorder.pts().size(), c.released ? 1u : 0u);
        EXPECT_EQ(queue->applied_delay_ms(), c.applied);
    }
}

TEST_F(DelayQueueFlow, BuildPassesEachFrameOnceAndReleasesNothing) {
    auto queue = started(120.0, 0);
    queue->set_delay_ms(5000);
    for (int pts : {1, 2}) EXPECT_EQ(queue->enqueue_packet(make_frame(pts), true), Intake::released);
    clock.advance_ms(60'000);
    recorder.release_due(*queue);
    EXPECT_EQ(recorder.pts(), (std::vector<std::int64_t>{1, 2}));
    const QueueStats stats = queue->stats();
    EXPECT_EQ(stats.frames_received, 2);
    EXPECT_EQ(stats.frames_sent, 0);
    EXPECT_EQ(stats.frames_buffered, 2);
}

TEST_F(DelayQueueFlow, WithoutCallbackFramesAreStillCountedAndNothingIsPassedOn) {
    auto queue = started(120.0, 0, false);
    queue->set_delay_ms(1000);
    queue->enqueue_packet(make_frame(1), true);
    queue->execute_transition(plus_ms(clock.steady_now(), 1000));
    clock.advance_ms(1000);
    recorder.release_due(*queue);
    EXPECT_EQ(queue->stats().frames_sent, 1);
}

TEST_F(DelayQueueFlow, CallbackErrorsAreLoggedAndTheFlowGoesOn) {
    logging::LogCapture logs;
    int calls = 0;
    DelayQueue queue(
        120.0, 0, [&calls](const PacketPtr&) { throw std::runtime_error("boom " + std::to_string(++calls)); }, clock);
    queue.start();
    queue.enqueue_packet(make_frame(1), true);
    queue.enqueue_packet(make_frame(2), true);
    queue.set_delay_ms(500);
    logs.clear();
    EXPECT_EQ(queue.enqueue_packet(make_frame(3), true), Intake::released);

    EXPECT_EQ(calls, 3);
    EXPECT_EQ(queue.stats().frames_sent, 2);
    EXPECT_EQ(queue.stats().frames_buffered, 1);
    EXPECT_EQ(logs.messages("ring_buffer", "ERROR"),
              std::vector<std::string>{"Error in frame callback during delay building: boom 3"});
}

TEST_F(DelayQueueFlow, ReleaseCallbackErrorNamesTheError) {
    logging::LogCapture logs;
    DelayQueue queue(120.0, 0, [](const PacketPtr&) { throw std::runtime_error("relay gone"); }, clock);
    queue.start();
    queue.enqueue_packet(make_frame(1), true);
    queue.enqueue_packet(make_frame(2), true);
    EXPECT_EQ(logs.messages("ring_buffer", "ERROR"),
              (std::vector<std::string>{"Error in frame callback: relay gone", "Error in frame callback: relay gone"}));
}

TEST_F(DelayQueueFlow, OnlyTheFrontFrameIsTested) {
    auto queue = started(120.0, 1000);
    queue->enqueue_packet(make_frame(1));  // younger, at the front
    auto older = make_frame(2);
    older->arrival = plus_ms(clock.steady_now(), -5000);
    queue->enqueue_packet(older);
    clock.advance_ms(500);
    recorder.release_due(*queue);
    EXPECT_TRUE(recorder.pts().empty());
    clock.advance_ms(500);
    recorder.release_due(*queue);
    EXPECT_EQ(recorder.pts(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(DelayQueueFlow, DecreaseReleasesEveryFrameAlreadyOldEnoughAtOnce) {
    auto queue = started(120.0, 5000);
    for (int pts = 0; pts < 30; ++pts) {  // one frame every 100 ms for 3 s
        queue->enqueue_packet(make_frame(pts));
        clock.advance_ms(100);
    }
    queue->set_delay_ms(1000);
    recorder.release_due(*queue);
    EXPECT_EQ(recorder.pts().size(), 21u);  // arrived 3000..1000 ms ago
    EXPECT_EQ(recorder.pts().back(), 20);
}

struct RetentionCase {
    std::int64_t delay_ms;
    double front_age_ms;
    bool pruned;
};

TEST_F(DelayQueueFlow, PruningDropsOnlyFramesBeyondSpanPlusDelay) {
    // The limit is the span plus the delay, 120 s + 5 s = 125,000 ms in the last two cases. A
    // frame exactly at the limit stays; one microsecond more and it is dropped.
    for (const RetentionCase& c : {RetentionCase{0, 120'000.0, false}, RetentionCase{0, 120'000.001, true},
                                   RetentionCase{5000, 125'000.0, false}, RetentionCase{5000, 125'000.001, true}}) {
        SCOPED_TRACE(c.front_age_ms);
        auto queue = started(120.0, c.delay_ms, false);
        auto front = make_frame(1);
        front->arrival = plus_ms(clock.steady_now(), -c.front_age_ms);
        queue->enqueue_packet(front);  // the frame just appended is examined too
        const QueueStats stats = queue->stats();
        EXPECT_EQ(stats.frames_received, 1);
        EXPECT_EQ(stats.frames_dropped, c.pruned ? 1 : 0);
        EXPECT_EQ(stats.frames_buffered, c.pruned ? 0 : 1);
    }
}

TEST_F(DelayQueueFlow, NothingIsPrunedWithoutNewFrames) {
    // Retention here is 1000 + 500 ms, and the frame ages a full hour. It stays because pruning
    // happens on enqueue, not when time passes or statistics are read.
    auto queue = started(1.0, 500, false);
    queue->enqueue_packet(make_frame(1));
    clock.advance_ms(3'600'000);
    EXPECT_EQ(queue->stats().frames_buffered, 1);
    EXPECT_EQ(queue->stats().frames_dropped, 0);
}

// A wall-clock step (NTP, the user changing the time) must neither hold frames
// back nor flush the queue: ages run on the monotonic clock.
TEST_F(DelayQueueFlow, WallClockStepsChangeNoAge) {
    for (double step_s : {-3600.0, 86'400.0}) {
        SCOPED_TRACE(step_s);
        recorder.clear();
        auto queue = started(120.0, 1000);
        queue->enqueue_packet(make_frame(1));
        clock.step_wall(step_s);
        clock.advance_ms(10);
        queue->enqueue_packet(make_frame(2));
        clock.advance_ms(989);
        recorder.release_due(*queue);
        EXPECT_TRUE(recorder.pts().empty());
        clock.advance_ms(1);
        recorder.release_due(*queue);
        EXPECT_EQ(recorder.pts(), std::vector<std::int64_t>{1});
        EXPECT_EQ(queue->stats().frames_dropped, 0);
    }
}

// The dispatch thread sleeps until these times; a wrong one shows as late frames.
TEST_F(DelayQueueFlow, ReportsWhenTheNextFrameAndTheSwitchComeDue) {
    auto queue = started(120.0, 1000, false);
    const auto t0 = clock.steady_now();
    EXPECT_FALSE(queue->next_release_time());
    queue->enqueue_packet(make_frame(1));
    clock.advance_ms(300);
    queue->enqueue_packet(make_frame(2));
    // The front frame decides: it is due at 1000 ms, and the second, due at 1300 ms, does not
    // matter yet.
    EXPECT_EQ(queue->next_release_time(), plus_ms(t0, 1000));
    EXPECT_FALSE(queue->transition_time());

    queue->set_delay_ms(4000);
    EXPECT_EQ(queue->next_release_time(), plus_ms(t0, 1000));  // the build keeps the applied delay
    // The raise came at 300 ms, and the build lasts for the difference between the delays, 4000 -
    // 1000 = 3000 ms, because the queue already runs 1000 ms behind.
    EXPECT_EQ(queue->transition_time(), plus_ms(t0, 300 + 3000));

    // Going live ends the build and discards the queued frames, so the frame added next is at the
    // front and due at its own arrival.
    queue->set_delay_ms(0);
    queue->enqueue_packet(make_frame(3));
    EXPECT_EQ(queue->next_release_time(), clock.steady_now());
}

// A delay may be any 64-bit number: wake-up times that overflowed would wrap
// into the past and have the dispatch thread spin. They saturate instead.
TEST_F(DelayQueueFlow, FarDelaysSaturateTheWakeUpTimes) {
    struct Case {
        std::int64_t delay_ms;
        bool saturates;
    };
    // Counted in nanoseconds, the first delay is 10^18 and fits a signed 64-bit number, whose
    // maximum is about 9.22 * 10^18. The second is 9.3 * 10^18 and no longer fits.
    for (const Case& c : {Case{1'000'000'000'000, false}, Case{9'300'000'000'000, true},
                          Case{std::numeric_limits<std::int64_t>::max(), true}}) {
        SCOPED_TRACE(c.delay_ms);
        const auto now = clock.steady_now();
        const auto expected = c.saturates ? Clock::SteadyTime::max() : now + std::chrono::milliseconds(c.delay_ms);
        auto delayed = started(120.0, c.delay_ms, false);
        delayed->enqueue_packet(make_frame(1));
        EXPECT_EQ(delayed->next_release_time(), expected);
        auto building = started(120.0, 0, false);
        building->set_delay_ms(c.delay_ms);
        EXPECT_EQ(building->transition_time(), expected);
        // Even the smallest of these delays is more than 31 years, so a check one year ahead must
        // not find the switch due.
        EXPECT_FALSE(building->check_transition(now + std::chrono::hours(24 * 365)));
    }
}

// Drives a queue the way its owner does, one tick per millisecond, with one
// frame (pts = arrival ms) arriving at each given time and leaving on arrival
// when it is due then.
std::vector<test::Release> run_ticks(DelayQueue& queue, FakeClock& clock, test::Recorder& recorder,
                                     const std::vector<int>& arrivals, int from_ms, int to_ms,
                                     const std::vector<std::pair<int, std::int64_t>>& delay_changes) {
    const double origin = test::ms_of(clock.steady_now()) - from_ms;
    std::size_t next = 0, next_change = 0;
    for (int t = from_ms; t <= to_ms; ++t) {
        while (next_change < delay_changes.size() && delay_changes[next_change].first == t)
            queue.set_delay_ms(delay_changes[next_change++].second);
        while (next < arrivals.size() && arrivals[next] == t) queue.enqueue_packet(make_frame(arrivals[next++]), true);
        const auto now = clock.steady_now();
        if (queue.check_transition(now)) queue.execute_transition(now);
        recorder.release_due(queue);
        clock.advance_ms(1);
    }
    auto releases = recorder.releases();
    for (auto& r : releases) r.at_ms -= origin;
    return releases;
}

// Both ends are included: 50 to 3950 gives 40 times.
std::vector<int> every_100ms(int from, int to) {
    std::vector<int> times;
    for (int t = from; t <= to; t += 100) times.push_back(t);
    return times;
}

// One expected output: which frame left and when. The defaulted comparison lets whole vectors be
// compared at once.
struct Out {
    std::int64_t pts;
    double at_ms;
    bool operator==(const Out&) const = default;
};

std::vector<Out> outputs(const std::vector<test::Release>& releases) {
    std::vector<Out> out;
    for (const auto& r : releases) out.push_back({r.pts, r.at_ms});
    return out;
}

// GoogleTest finds this by argument type and prints a failing entry as, for example, 50@2050.
void PrintTo(const Out& o, std::ostream* os) { *os << o.pts << "@" << o.at_ms; }

TEST_F(DelayQueueFlow, BuildFromLiveRepeatsThePassedFramesAfterTheSwitch) {
    auto queue = started(120.0, 0);
    const auto releases =
        run_ticks(*queue, clock, recorder, every_100ms(50, 3950), 0, 4000, {{0, 2000}});
    // Frames 50 to 1950 appear twice, 20 times in each pass. Those arriving after the switch would
    // leave at 4050 or later, after the run ends at 4000, and so are not expected.
    std::vector<Out> expected;
    for (int t = 50; t < 2000; t += 100) expected.push_back({t, double(t)});         // passed on at once
    for (int t = 50; t < 2000; t += 100) expected.push_back({t, double(t + 2000)});  // again, 2000 ms later
    EXPECT_EQ(outputs(releases), expected);
}

// While the larger delay builds, the output keeps the one applied: the
// frames waiting at the raise and those arriving during the build leave 1000
// ms after they arrived. At the switch the release restarts with the frame
// 3000 ms old, so only those 2000 ms are shown twice.
TEST_F(DelayQueueFlow, BuildFromADelayKeepsItUntilTheSwitch) {
    auto queue = started(120.0, 1000);
    const auto releases =
        run_ticks(*queue, clock, recorder, every_100ms(-1950, 3950), -2000, 4000, {{0, 3000}});
    std::vector<Out> expected;
    for (int t = -1950; t < 1000; t += 100) expected.push_back({t, double(t + 1000)});  // up to the switch
    // The switch comes at 3000 - 1000 = 2000 ms. Frames up to -1050 had left before the raise at
    // 0; the one from -950 was still queued, so the repeat starts with it at 2050. The build must
    // keep such frames queued even after their first output.
    for (int t = -950; t <= 950; t += 100) expected.push_back({t, double(t + 3000)});   // again, 3000 ms late
    EXPECT_EQ(outputs(releases), expected);
}

// A build longer than the retention span must not prune what the new delay
// needs: after the switch the output continues without a gap.
TEST_F(DelayQueueFlow, LongBuildKeepsWhatTheTargetNeeds) {
    // The span is just 1 s. Under a limit of span plus the old delay of 0, the frame from 50 would
    // be pruned soon after 1050, though the 5000 ms target needs it at 5050.
    auto queue = started(1.0, 0);
    const auto releases =
        run_ticks(*queue, clock, recorder, every_100ms(50, 7950), 0, 8000, {{0, 5000}});
    EXPECT_EQ(queue->stats().frames_dropped, 0);
    std::vector<Out> after_switch;
    for (const auto& o : outputs(releases))
        if (o.at_ms > 5000) after_switch.push_back(o);
    std::vector<Out> expected;
    // The run ends at 8000, so 2950 is the last arrival that can come out 5000 ms later.
    for (int t = 50; t <= 2950; t += 100) expected.push_back({t, double(t + 5000)});
    EXPECT_EQ(after_switch, expected);
}

// Frames leave the queue at many points; none may be freed (payloads can be
// large, queues long) while the queue's lock is held.
struct FreeCase {
    const char* name;
    // A plain function pointer, so the table's lambdas cannot capture; they get the queue and the
    // clock as arguments.
    void (*remove)(DelayQueue&, FakeClock&);
};

void PrintTo(const FreeCase& c, std::ostream* os) { *os << c.name; }

class FramesFreedOutsideTheLock : public ::testing::TestWithParam<FreeCase> {};

TEST_P(FramesFreedOutsideTheLock, WhenRemoved) {
    FakeClock clock;
    DelayQueue queue(10.0, 0, {}, clock);
    test::FreeWatch watch([&] { (void)queue.stats(); });
    queue.start();
    queue.set_delay_ms(1000);
    for (int i = 0; i < 3; ++i) queue.enqueue_packet(watch.frame(), true);  // passed on
    GetParam().remove(queue, clock);
    watch.join();
    EXPECT_EQ(watch.freed.load(), 3);
    EXPECT_EQ(watch.freed_under_lock.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FramesFreedOutsideTheLock,
    ::testing::Values(
        FreeCase{"skip_to_live", [](DelayQueue& q, FakeClock&) { q.set_delay_ms(0); }},
        FreeCase{"stop", [](DelayQueue& q, FakeClock&) { q.stop(); }},
        FreeCase{"reset_stats", [](DelayQueue& q, FakeClock&) { q.reset_stats(); }},
        FreeCase{"pruning",
                 [](DelayQueue& q, FakeClock& c) {
                     c.advance_ms(20'000);
                     q.enqueue_packet(make_frame(9));
                 }},
        FreeCase{"switch",
                 [](DelayQueue& q, FakeClock& c) {
                     c.advance_ms(1500);
                     q.execute_transition(c.steady_now());
                 }},
        FreeCase{"release",
                 [](DelayQueue& q, FakeClock& c) {
                     q.set_delay_ms(0);  // frees the queued ones; then one released live
                     q.enqueue_packet(make_frame(9));
                     std::vector<PacketPtr> due;
                     q.drain_ready(due);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvolin::buffer
