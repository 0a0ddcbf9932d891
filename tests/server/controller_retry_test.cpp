// A target that cannot be reached is tried on one back-off series while the
// publisher stays: a failed first opening again after 2, 4, 8, 16 s and then
// every 30 s; after a loss the relay's own reconnection makes the first five
// attempts of that series and the openings after it go on from there. The
// publisher's departure and `stop` end the series. The waits pass on the
// fake clock.

#include <boost/asio/redirect_error.hpp>
#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "rtmp_server/relay_test_peer.hpp"
#include "server/api/control_api.hpp"
#include "server/controller_harness.hpp"

namespace tarvolin::testing {
namespace {

using boost::asio::ip::tcp;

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

// A loopback target that has gone away but still takes each connection and
// hangs up at once, so every attempt shows: when it came, on the fake clock.
class HangingUpTarget {
public:
    HangingUpTarget(boost::asio::io_context& io, unsigned short port, const FakeClock& clock)
        : state_(std::make_shared<State>(io, clock)) {
        state_->acceptor.open(tcp::v4());
        state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
        state_->acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), port});
        state_->acceptor.listen();
        state_->from = clock.steady_seconds();
        boost::asio::co_spawn(io, accept_loop(state_), boost::asio::detached);
    }
    ~HangingUpTarget() {
        boost::system::error_code ec;
        state_->acceptor.close(ec);
    }
    const std::vector<double>& attempt_times() const { return state_->times; }

private:
    struct State {
        State(boost::asio::io_context& io, const FakeClock& c) : acceptor(io), clock(c) {}
        tcp::acceptor acceptor;
        const FakeClock& clock;
        double from = 0;
        std::vector<double> times;
    };
    static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await state->acceptor.async_accept(
                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) co_return;
            state->times.push_back(state->clock.steady_seconds() - state->from);
        }
    }
    std::shared_ptr<State> state_;
};

// The whole series after a loss, with real relays: the relay's own five
// reconnection attempts and the job's openings after them wait through one
// seam and make one series, and the status tells when the next is due.
TEST(ControllerRetry, ALostTargetIsRetriedOnOneSeries) {
    logging::LogCapture logs;
    ControllerHarness::Options options = ControllerHarness::custom_mode();
    options.fake_retry_waits = true;
    options.real_relays = true;
    ControllerHarness h(options);
    auto target = std::make_unique<test::ScriptedRtmpServer>(h.io.get_executor(), test::PeerScript{});
    const unsigned short port = target->port();
    h.change_settings([port](ControllerSettings& s) { s.custom_rtmp_server = "127.0.0.1:" + std::to_string(port) + "/live"; });
    // The stream's entered link (a real relay here, not a fake).
    const auto relay = [&h]() -> std::shared_ptr<RelayLink> {
        const StreamState* state = h.stream("stream_1");
        return state && state->relay ? state->relay->link() : nullptr;
    };
    h.publish("stream_1");
    h.metadata("stream_1");
    for (int i = 0; i < 2000 && !(relay() && relay()->is_connected()); ++i) h.settle();
    ASSERT_TRUE(relay() && relay()->is_connected());

    target.reset();  // the target goes away
    HangingUpTarget gone(h.io, port, h.clock);
    for (int i = 0; i < 2000 && relay()->is_connected(); ++i) h.settle();
    ASSERT_FALSE(relay()->is_connected());
    // The next frame finds the relay lost: the rebuild starts.
    h.video("stream_1", kKeyFrame, 100);
    h.dispatch();

    // Inside the job's first wait, after the relay's series gave up.
    for (int i = 0; i < 200000 && h.retry_waits.size() < 6; ++i) {
        h.io.restart();
        h.io.run_one_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(h.retry_waits.size(), 6u);
    EXPECT_EQ(gone.attempt_times(), (std::vector<double>{2, 6, 14, 30, 60}));
    EXPECT_FALSE(relay());
    ASSERT_TRUE(h.job_of("stream_1"));
    EXPECT_EQ(h.job_of("stream_1")->retries(), 1);
    const auto status = ControlApi(*h.controller).status_snapshot();
    EXPECT_EQ(status["next_attempt_in_seconds"], 30.0);

    for (int i = 0; i < 4000 && gone.attempt_times().size() < 7; ++i) h.settle();
    ASSERT_GE(h.retry_waits.size(), 7u);  // the wait after the 7th attempt may have begun
    EXPECT_EQ(std::vector<double>(h.retry_waits.begin(), h.retry_waits.begin() + 7),
              (std::vector<double>{2, 4, 8, 16, 30, 30, 30}));
    EXPECT_EQ(gone.attempt_times(), (std::vector<double>{2, 6, 14, 30, 60, 90, 120}));
    EXPECT_EQ(logs.count_containing("Reconnection attempt 5/5 to Twitch in 30.0s..."), 1u);
    EXPECT_EQ(logs.count_containing("Failed to reconnect after all attempts (stream: stream_1)"), 1u);
    EXPECT_EQ(logs.count_containing("Retrying the forwarding connection in 30s (retry 2, stream: stream_1)"), 1u);
    EXPECT_EQ(logs.count_containing("Retrying the forwarding connection in 2s"), 0u);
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
