// A target that cannot be reached is tried on one back-off series while the
// publisher stays: a failed first opening again after 2, 4, 8, 16 s and then
// every 30 s; after a failed rebuild the openings go on from where the relay's
// own reconnection stopped (the whole series with real relays is in
// controller_retry_series_test.cpp). The
// publisher's departure and `stop` end the series. The waits pass on the
// fake clock.

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "server/api/control_api.hpp"
#include "server/controller_harness.hpp"

namespace tarvolin::testing {
using namespace tarvolin::controller;
namespace {

// Seconds on the fake clock since it read `from`.
double since(const FakeClock& clock, double from) { return clock.steady_seconds() - from; }

// A controller whose retry pauses pass on the fake clock.
struct RetryRig {
    // From now on, openings fail until the `open_from`th (1-based); each one's
    // fake-clock time since now is recorded.
    void record_openings(int open_from = 1000) {
        start = h.clock.steady_seconds();
        h.prepare_relay = [this, open_from](FakeRelay& relay) {
            opening_times.push_back(since(h.clock, start));
            relay.connect_result = static_cast<int>(opening_times.size()) >= open_from;
        };
    }
    static ControllerHarness::Options options() {
        ControllerHarness::Options o = ControllerHarness::custom_mode();
        o.fake_retry_waits = true;
        return o;
    }
    // A publisher whose every opening fails.
    void publish_unreachable() {
        record_openings();
        h.publish("stream_1");
        h.metadata("stream_1");
    }
    // Runs the loop until `count` openings have happened (bounded).
    void until_openings(std::size_t count) {
        for (int i = 0; i < 2000 && opening_times.size() < count; ++i) h.settle();
    }
    // Runs the loop one handler at a time until the job has begun its
    // `waits`th pause, so it is inside that pause on return.
    void until_waiting(std::size_t waits) {
        for (int i = 0; i < 20000 && h.retry_waits.size() < waits; ++i) {
            h.io.restart();
            h.io.run_one_for(std::chrono::milliseconds(1));
        }
    }

    ControllerHarness h{options()};
    double start = 0;
    std::vector<double> opening_times;
};

TEST(ControllerRetry, FailedFirstOpeningIsRetriedOnTheGrowingSeries) {
    logging::LogCapture logs;
    RetryRig rig;
    rig.publish_unreachable();
    rig.until_openings(8);
    ASSERT_GE(rig.opening_times.size(), 8u);
    EXPECT_EQ(std::vector<double>(rig.opening_times.begin(), rig.opening_times.begin() + 8),
              (std::vector<double>{0, 2, 6, 14, 30, 60, 90, 120}));
    for (const char* line : {"Retrying the forwarding connection in 2s (retry 1, stream: stream_1)",
                             "Retrying the forwarding connection in 16s (retry 4, stream: stream_1)",
                             "Retrying the forwarding connection in 30s (retry 6, stream: stream_1)"}) {
        EXPECT_EQ(logs.count_containing(line), 1u) << line;
    }
}

TEST(ControllerRetry, FailedRebuildIsFollowedByOpeningsThatContinueItsSeries) {
    RetryRig rig;
    auto first = rig.h.open_stream("stream_1");
    ASSERT_TRUE(first);
    rig.record_openings(3);
    first->reconnect_result = false;
    first->lose_connection();
    rig.h.video("stream_1", kKeyFrame, 100);
    rig.h.dispatch();
    rig.until_openings(3);
    rig.h.settle(std::chrono::milliseconds(40));
    // The fake's series gave up at once after its five attempts; the
    // openings go on at 30 s, not from 2 s again, and the third opens.
    EXPECT_EQ(rig.opening_times, (std::vector<double>{30, 60, 90}));
    EXPECT_EQ(rig.h.retry_waits, (std::vector<double>{30, 30, 30}));
    ASSERT_TRUE(rig.h.relay_of("stream_1"));
    EXPECT_TRUE(rig.h.relay_of("stream_1")->connected);
    EXPECT_FALSE(rig.h.any_job());
}

TEST(ControllerRetry, TheJobKeepsWhenItsNextAttemptIsDue) {
    RetryRig rig;
    rig.publish_unreachable();
    rig.until_waiting(2);
    ASSERT_TRUE(rig.h.job_of("stream_1"));
    const RelayJob& job = *rig.h.job_of("stream_1");
    EXPECT_EQ(job.retries(), 2);
    ASSERT_TRUE(job.next_attempt_at());
    EXPECT_EQ(*job.next_attempt_at() - rig.h.clock.steady_now(), std::chrono::seconds(4));
}

// The publisher leaves, or the controller stops, while the series waits:
// nothing is tried again.
TEST(ControllerRetry, DepartureOrStopEndsTheSeries) {
    for (const bool departure : {true, false}) {
        SCOPED_TRACE(departure ? "departure" : "stop");
        logging::LogCapture logs;
        RetryRig rig;
        rig.publish_unreachable();
        rig.until_waiting(3);
        if (departure) rig.h.run(rig.h.controller->_on_disconnected("stream_1"));
        else rig.h.run(rig.h.controller->stop());
        const std::size_t openings = rig.opening_times.size();
        rig.h.settle(std::chrono::milliseconds(120));
        EXPECT_EQ(rig.opening_times.size(), openings);
        EXPECT_EQ(rig.h.retry_waits.size(), 3u);
        EXPECT_FALSE(rig.h.any_job());
        EXPECT_EQ(rig.h.live_tasks(), 0);
        EXPECT_EQ(logs.count_containing("Retrying the forwarding connection"), 3u);
    }
}

}  // namespace
}  // namespace tarvolin::testing
