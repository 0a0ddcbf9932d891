// Delay states of one queue: the delay-change rules, the switch at the end of
// a build and what each operation keeps or clears. Runs on a fake clock.

#include <optional>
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

// Two tables and several single tests move a FakeClock by hand and compare a DelayQueue's delay,
// statistics and log lines with what is expected. Each table row is a struct holding inputs and
// expected results, and the test body runs once per row. A raised delay starts a build;
// check_transition tells whether its switch is due at a given time, and execute_transition carries
// the switch out at that time. Every test creates its own clock and queue, so no state passes from
// one to another.
struct TransitionCase {
    const char* name;
    std::int64_t initial_delay;          // constructor delay: delayed mode when above 0
    std::vector<std::int64_t> earlier;   // writes before the event, 1 s apart
    double wait_ms;                      // from the last earlier write to the event
    std::int64_t event;                  // the write under test
    std::int64_t delay_after;
    bool building_after;
    std::size_t frames_after;            // two frames are queued before the event
    std::vector<std::string> logs;       // what the event logs
    std::optional<double> due_after_ms;  // the switch is due this long after the event
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the struct's
// namespace. Without it a failing row would be printed as raw bytes.
void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.name; }

// The message names no old delay, so the same text serves rows that leave an applied delay and the
// row that abandons a build begun from live.
const char* const kSkip = "Delay changed to 0ms (skip to live)";

class DelayTransitions : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(DelayTransitions, FollowTheDelayChangeRules) {
    const TransitionCase& c = GetParam();
    FakeClock clock;
    DelayQueue queue(120.0, c.initial_delay, {}, clock);
    queue.start();
    queue.enqueue_packet(make_frame(1));
    queue.enqueue_packet(make_frame(2));
    // The clock moves before each write except the first, so wait_ms alone separates the last one
    // from the event. With {6000, 2000} and a wait of 1000 the writes fall at 0 and 1000 ms and
    // the event at 2000 ms.
    for (std::size_t i = 0; i < c.earlier.size(); ++i) {
        if (i > 0) clock.advance_ms(1000);
        queue.set_delay_ms(c.earlier[i]);
    }
    clock.advance_ms(c.wait_ms);

    // The capture starts here so that start() and the earlier writes, which log too, stay out of
    // the comparison.
    logging::LogCapture logs;
    const auto event_time = clock.steady_now();
    queue.set_delay_ms(c.event);

    EXPECT_EQ(logs.messages("ring_buffer"), c.logs);
    EXPECT_EQ(queue.delay_ms(), c.delay_after);
    EXPECT_EQ(queue.is_buffering(), c.building_after);
    EXPECT_EQ(queue.stats().frames_buffered, static_cast<std::int64_t>(c.frames_after));
    if (c.due_after_ms) {
        // The due time is pinned from both sides: for 5000 the switch must not be due at 4999.999
        // ms but must be at 5000 ms. A value of 0 has no earlier side to test, as the switch is
        // due at the moment of the event itself.
        if (*c.due_after_ms > 0) {
            EXPECT_FALSE(queue.check_transition(plus_ms(event_time, *c.due_after_ms - 0.001)));
        }
        EXPECT_TRUE(queue.check_transition(plus_ms(event_time, *c.due_after_ms)));
    } else {
        // 1e7 ms is far beyond every delay in the table, so a build left running by mistake would
        // be due by then.
        EXPECT_FALSE(queue.check_transition(plus_ms(event_time, 1e7)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DelayTransitions,
    ::testing::Values(
        // Frames waiting at delay 0 are live output a skip must not drop.
        TransitionCase{"live_set_0_keeps_what_is_due_silently", 0, {}, 0, 0, 0, false, 2, {}, std::nullopt},
        TransitionCase{"live_increase_builds", 0, {}, 0, 5000, 0, true, 2,
                       {"Building delay: will switch from 0ms to 5000ms in 5000ms"}, 5000},
        TransitionCase{"delayed_set_0_skips_to_live", 2000, {}, 0, 0, 0, false, 0, {kSkip}, std::nullopt},
        TransitionCase{"delayed_same_value_changes_nothing", 2000, {}, 0, 2000, 2000, false, 2, {}, std::nullopt},
        TransitionCase{"delayed_increase_builds_the_difference", 2000, {}, 0, 5000, 2000, true, 2,
                       {"Building delay: will switch from 2000ms to 5000ms in 3000ms"}, 3000},
        TransitionCase{"delayed_decrease_is_instant_and_keeps_frames", 5000, {}, 0, 2000, 2000, false, 2,
                       {"Delay changed from 5000ms to 2000ms (instant decrease)"}, std::nullopt},
        TransitionCase{"negative_counts_as_0", 2000, {}, 0, -100, 0, false, 0, {kSkip}, std::nullopt},
        TransitionCase{"building_set_0_logs_even_from_live", 0, {5000}, 4000, 0, 0, false, 2, {kSkip},
                       std::nullopt},
        TransitionCase{"building_retarget_restarts_the_clock", 0, {5000}, 4000, 8000, 0, true, 2,
                       {"Building delay updated: will switch to 8000ms"}, 8000},
        TransitionCase{"building_same_target_restarts_the_build", 0, {5000}, 4000, 5000, 0, true, 2,
                       {"Building delay: will switch from 0ms to 5000ms in 5000ms"}, 5000},
        TransitionCase{"building_retarget_below_old_delay_is_due_at_once", 3000, {6000}, 1000, 2000, 3000, true, 2,
                       {"Building delay updated: will switch to 2000ms"}, 0},
        TransitionCase{"building_target_not_above_old_delay_ends_the_build", 3000, {6000, 2000}, 1000, 2000, 2000,
                       false, 2, {"Delay changed from 3000ms to 2000ms (instant decrease)"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DelayQueueStates, NewQueueIsStoppedAndLiveOrDelayedWithoutBuild) {
    FakeClock clock;
    DelayQueue live(120.0, 0, {}, clock);
    EXPECT_EQ(live.stats(), QueueStats{});
    DelayQueue delayed(120.0, 3000, {}, clock);
    EXPECT_EQ(delayed.delay_ms(), 3000);
    EXPECT_FALSE(delayed.is_buffering());
    EXPECT_EQ(delayed.enqueue_packet(make_frame(1)), DelayQueue::Intake::refused);
}

// The switch removes frames older than the target from the front: those that
// were passed on during the build silently, those never sent as drops.
TEST(DelayQueueStates, SwitchRemovesOnlyFramesOlderThanTheTarget) {
    FakeClock clock;
    test::Recorder recorder(clock);
    DelayQueue queue(120.0, 0, recorder.callback(), clock);
    queue.start();
    const auto t0 = clock.steady_now();
    queue.set_delay_ms(2000);
    auto older = make_frame(1);
    older->arrival = plus_ms(t0, -1);
    queue.enqueue_packet(older, true);
    queue.enqueue_packet(make_frame(2), true);  // exactly 2000 ms old at the switch: kept
    ASSERT_EQ(recorder.pts(), (std::vector<std::int64_t>{1, 2}));

    logging::LogCapture logs;
    const auto switch_time = plus_ms(t0, 2000);
    ASSERT_TRUE(queue.check_transition(switch_time));
    queue.execute_transition(switch_time);

    EXPECT_EQ(logs.messages("ring_buffer"),
              std::vector<std::string>{"Delay buffer ready: switching to 2000ms delay (removed 1 already-sent frames)"});
    const QueueStats stats = queue.stats();
    EXPECT_EQ(stats.delay_ms, 2000);
    EXPECT_FALSE(stats.is_building);
    EXPECT_EQ(stats.frames_buffered, 1);
    EXPECT_EQ(stats.bytes_buffered, 100);
    EXPECT_EQ(stats.frames_sent, 0);
    EXPECT_EQ(stats.frames_dropped, 0);
}

// A switch to a delay below the applied one (a build retargeted down) loses
// nothing: what was never passed on simply leaves at the smaller delay.
TEST(DelayQueueStates, SwitchToASmallerDelayKeepsFramesNeverSent) {
    FakeClock clock;
    test::Recorder recorder(clock);
    DelayQueue queue(120.0, 3000, recorder.callback(), clock);
    queue.start();
    queue.enqueue_packet(make_frame(1));  // waits for 3000 ms
    queue.enqueue_packet(make_frame(2));
    clock.advance_ms(1500);
    queue.set_delay_ms(6000);
    queue.enqueue_packet(make_frame(3));  // not passed on: the build keeps 3000 ms
    clock.advance_ms(1000);
    queue.set_delay_ms(2000);  // retarget below the old delay: due at once
    clock.advance_ms(1000);    // frames 1 and 2 are now 3500 ms old, frame 3 2000 ms

    queue.execute_transition(clock.steady_now());
    recorder.release_due(queue);

    const QueueStats stats = queue.stats();
    EXPECT_EQ(stats.delay_ms, 2000);
    EXPECT_EQ(stats.frames_buffered, 0);
    EXPECT_EQ(stats.frames_dropped, 0);
    EXPECT_EQ(stats.frames_sent, 3);
    EXPECT_EQ(recorder.pts(), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(DelayQueueStates, SwitchIsCheckedAgainWhenExecuted) {
    FakeClock clock;
    DelayQueue queue(120.0, 0, {}, clock);
    // The queue is never started here: building and switching do not depend on it running.
    queue.set_delay_ms(5000);
    clock.advance_ms(5000);
    const auto now = clock.steady_now();
    ASSERT_TRUE(queue.check_transition(now));
    queue.set_delay_ms(5000);  // a change between check and execute restarts the build

    logging::LogCapture logs;
    // The time passed in was due for the first build, but the second began at that very moment and
    // needs another 5000 ms, so the call must change and log nothing.
    queue.execute_transition(now);
    EXPECT_TRUE(queue.is_buffering());
    EXPECT_EQ(queue.delay_ms(), 0);
    EXPECT_TRUE(logs.messages().empty());

    queue.set_delay_ms(0);  // build ended: a late execute does nothing
    queue.execute_transition(plus_ms(now, 1e6));
    EXPECT_FALSE(queue.is_buffering());
    EXPECT_EQ(queue.delay_ms(), 0);
}

// What every operation keeps and clears, from one well-filled queue.
struct OperationCase {
    const char* name;
    void (*operation)(DelayQueue&);
    // Takes the statistics by value and returns an altered copy. A row names just the fields its
    // operation changes, so a change to any other field fails the comparison.
    QueueStats (*expected)(QueueStats before);
};

void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

class DelayQueueOperations : public ::testing::TestWithParam<OperationCase> {};

TEST_P(DelayQueueOperations, KeepAndClearTheRightFields) {
    FakeClock clock;
    DelayQueue queue(1.0, 1000, {}, clock);
    queue.start();
    queue.enqueue_packet(make_frame(1));
    clock.advance_ms(1500.5);
    std::vector<PacketPtr> due;
    queue.drain_ready(due);  // sent, applied 1500
    auto stale = make_frame(2);
    stale->arrival = plus_ms(clock.steady_now(), -3000);
    queue.enqueue_packet(stale);  // beyond 1 s + 1 s: pruned
    queue.enqueue_packet(make_frame(3));
    clock.advance_ms(10);
    queue.enqueue_packet(make_frame(4));
    const QueueStats before = queue.stats();
    ASSERT_EQ(before, (QueueStats{4, 1, 1, 2, 200, 10, 1000, 1500, false, true}));

    GetParam().operation(queue);
    EXPECT_EQ(queue.stats(), GetParam().expected(before));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DelayQueueOperations,
    ::testing::Values(
        OperationCase{"set_0", [](DelayQueue& q) { q.set_delay_ms(0); },
                      [](QueueStats s) {
                          // The held frames vanish without being added to frames_dropped, and the
                          // three counters keep their values.
                          s.frames_buffered = s.bytes_buffered = s.span_ms = s.applied_delay_ms = s.delay_ms = 0;
                          return s;
                      }},
        OperationCase{"reset_to_live", [](DelayQueue& q) { q.reset_to_live(); },
                      [](QueueStats s) {
                          s.frames_buffered = s.bytes_buffered = s.span_ms = s.applied_delay_ms = s.delay_ms = 0;
                          return s;
                      }},
        OperationCase{"increase", [](DelayQueue& q) { q.set_delay_ms(3000); },
                      [](QueueStats s) {
                          // The reported delay stays at 1000 until the switch, so the flag is the
                          // sole difference.
                          s.is_building = true;
                          return s;
                      }},
        OperationCase{"decrease", [](DelayQueue& q) { q.set_delay_ms(500); },
                      [](QueueStats s) {
                          // The held frames stay even if the smaller delay makes them due, because
                          // releasing them takes a drain.
                          s.delay_ms = 500;
                          return s;
                      }},
        OperationCase{"start_again", [](DelayQueue& q) { q.start(); }, [](QueueStats s) { return s; }},
        OperationCase{"stop", [](DelayQueue& q) { q.stop(); },
                      [](QueueStats s) {
                          // Stopping clears the drop counter along with the frames, but the
                          // received and sent counters and the configured delay survive.
                          s.frames_dropped = s.frames_buffered = s.bytes_buffered = s.span_ms = s.applied_delay_ms = 0;
                          s.is_running = false;
                          return s;
                      }},
        OperationCase{"reset_stats", [](DelayQueue& q) { q.reset_stats(); },
                      [](QueueStats s) {
                          // More than the counters goes: the held frames are discarded too, while
                          // the delay and the running state remain.
                          s.frames_received = s.frames_sent = s.frames_dropped = 0;
                          s.frames_buffered = s.bytes_buffered = s.span_ms = s.applied_delay_ms = 0;
                          return s;
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DelayQueueStates, StopAndResetEndABuildWithoutSwitching) {
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and the list could not be deduced.
    for (auto end_build : {+[](DelayQueue& q) { q.stop(); }, +[](DelayQueue& q) { q.reset_stats(); }}) {
        FakeClock clock;
        DelayQueue queue(120.0, 2000, {}, clock);
        queue.start();
        queue.set_delay_ms(5000);
        end_build(queue);
        EXPECT_FALSE(queue.is_buffering());
        // The applied delay remains in force and the target of 5000 is forgotten.
        EXPECT_EQ(queue.delay_ms(), 2000);
        EXPECT_FALSE(queue.check_transition(plus_ms(clock.steady_now(), 1e7)));
    }
}

TEST(DelayQueueStates, StartLogsOnceAndStopLogsEveryTime) {
    FakeClock clock;
    // The capture has to exist before the first start(), or its message would be missed.
    logging::LogCapture logs;
    DelayQueue queue(120.0, 0, {}, clock);
    queue.start();
    queue.start();
    queue.stop();
    queue.stop();
    EXPECT_EQ(logs.messages("ring_buffer"),
              (std::vector<std::string>{"DelayQueue started", "DelayQueue stopped", "DelayQueue stopped"}));
}

}  // namespace
}  // namespace tarvolin::buffer
