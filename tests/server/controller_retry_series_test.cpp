// After a loss a target is tried on one back-off series, with real relays
// against a loopback target: the relay's own reconnection makes the first
// five attempts (2, 4, 8, 16, 30 s) and the job's openings go on from there
// every 30 s, never starting again at 2 s. The waits pass on the fake clock.
// A file of its own: its test peer needs TLS headers the Windows build lacks.

#include <boost/asio/redirect_error.hpp>
#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "rtmp_server/relay_test_peer.hpp"
#include "server/api/control_api.hpp"
#include "server/controller_harness.hpp"

namespace tarvolin::testing {
using namespace tarvolin::controller;
namespace {

using boost::asio::ip::tcp;
using Json = nlohmann::ordered_json;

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
    const auto status = api::ControlApi(*h.controller).status_snapshot();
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

// A target that stops reading without closing, with a real relay on the
// real clock: the status says so within 6 s, while the publisher goes on.
TEST(ControllerStall, ATargetThatStopsReadingShowsOnTheStatusWithinSixSeconds) {
    ControllerHarness::Options options = ControllerHarness::custom_mode();
    options.own_threads = true;
    options.real_relays = true;
    ControllerHarness h(options);
    test::ScriptedRtmpServer target(h.io.get_executor(), test::PeerScript{});
    const unsigned short port = target.port();
    h.change_settings(
        [port](ControllerSettings& s) { s.custom_rtmp_server = "127.0.0.1:" + std::to_string(port) + "/live"; });
    h.publish("stream_1");
    h.metadata("stream_1");
    const auto forwarding = [&h] { return api::ControlApi(*h.controller).status_snapshot()["is_forwarding"] == true; };
    for (int i = 0; i < 2000 && !forwarding(); ++i) h.settle();
    ASSERT_TRUE(forwarding());

    // About 5 Mbit/s of keyframes at 30 frames a second.
    Bytes frame(20000, 0x55);
    frame[0] = 0x17;
    frame[1] = 0x01;
    const SharedBytes video = share_bytes(std::move(frame));
    std::uint32_t ts = 0;
    const auto publish_for = [&](std::chrono::milliseconds span, const std::function<bool()>& until) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end && !until()) {
            h.video("stream_1", video, ts += 33);
            h.settle(std::chrono::milliseconds(33));
        }
    };
    publish_for(std::chrono::seconds(3), [] { return false; });
    ASSERT_TRUE(forwarding());

    target.stop_reading();
    const auto stopped = std::chrono::steady_clock::now();
    Json status;
    const auto named = [&] {
        status = api::ControlApi(*h.controller).status_snapshot();
        return status["is_forwarding"] == false;
    };
    publish_for(std::chrono::seconds(9), named);
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_LT(after, 6.0);
    EXPECT_TRUE(status["last_connection_error"].is_string() &&
                status["last_connection_error"].get<std::string>().starts_with("The target has not read for "))
        << status.dump();
    EXPECT_EQ(status["streams"][0]["is_forwarding"], false);
    target.drop();
}

struct RefusalCase {
    const char* name;
    std::function<void(test::PeerScript&)> refuse;
    const char* reason;  // how the status's reason begins
};

// A target that starts refusing the publish (nginx's "deny publish" hangs up
// after it; another answers an error status) after the stream was on air:
// the rebuild's attempts and the openings after it each fail once, one per
// step of the back-off, and while each waits the status tells why and when
// the next attempt comes.
TEST(ControllerRetry, ARefusedPublishFailsOnceAtEveryStepAndTellsWhy) {
    for (const RefusalCase& c :
         {RefusalCase{"hangs up after publish", [](test::PeerScript& s) { s.close_on_publish = true; },
                      "The target refused the stream: it closed the connection"},
          RefusalCase{"error status",
                      [](test::PeerScript& s) {
                          s.publish_status = wire::amf0::Object{{"level", "error"},
                                                                {"code", "NetStream.Publish.BadName"},
                                                                {"description", "Stream key not allowed"}};
                      },
                      "The target refused the stream (Stream key not allowed). Check the stream key"}}) {
        SCOPED_TRACE(c.name);
        ControllerHarness::Options options = ControllerHarness::custom_mode();
        options.fake_retry_waits = true;
        options.real_relays = true;
        ControllerHarness h(options);
        test::ScriptedRtmpServer target(h.io.get_executor(), test::PeerScript{});
        const unsigned short port = target.port();
        h.change_settings(
            [port](ControllerSettings& s) { s.custom_rtmp_server = "127.0.0.1:" + std::to_string(port) + "/live"; });
        const auto relay = [&h]() -> std::shared_ptr<RelayLink> {
            const StreamState* state = h.stream("stream_1");
            return state && state->relay ? state->relay->link() : nullptr;
        };
        h.publish("stream_1");
        h.metadata("stream_1");
        for (int i = 0; i < 2000 && !(relay() && relay()->is_connected()); ++i) h.settle();
        ASSERT_TRUE(relay() && relay()->is_connected());

        c.refuse(target.script());
        target.drop();
        for (int i = 0; i < 2000 && relay()->is_connected(); ++i) h.settle();
        ASSERT_FALSE(relay()->is_connected());
        // The next frame finds the relay lost: the rebuild starts (the loop
        // then runs one handler at a time, to stop inside each wait).
        h.video("stream_1", kKeyFrame, 100);
        h.dispatch_buffers();

        const std::vector<double> steps{2, 4, 8, 16, 30, 30, 30};
        for (std::size_t n = 1; n <= steps.size(); ++n) {
            for (int i = 0; i < 200000 && h.retry_waits.size() < n; ++i) {
                h.io.restart();
                h.io.run_one_for(std::chrono::milliseconds(1));
            }
            ASSERT_EQ(h.retry_waits.size(), n);
            SCOPED_TRACE("wait " + std::to_string(n));
            // Inside the wait before attempt n: the first connection and
            // n - 1 refused attempts so far.
            EXPECT_EQ(target.connections(), static_cast<int>(n));
            const Json status = api::ControlApi(*h.controller).status_snapshot();
            EXPECT_EQ(status["is_forwarding"], false);
            EXPECT_EQ(status["next_attempt_in_seconds"], steps[n - 1]);
            if (n <= 5) {
                // The relay's own reconnection series.
                EXPECT_EQ(status["is_reconnecting"], true);
                EXPECT_EQ(status["reconnect_attempts"], static_cast<int>(n));
            }
            if (n > 1) {
                EXPECT_TRUE(status["last_connection_error"].get<std::string>().starts_with(c.reason))
                    << status["last_connection_error"];
            }
        }
        EXPECT_EQ(h.retry_waits, steps);
    }
}

}  // namespace
}  // namespace tarvolin::testing
