// The reconnection series: its waits on a fake clock (no real sleeping), its
// log lines, the attempt counter and the single-flight rule.

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/log_capture.hpp"
#include "relay_test_peer.hpp"
#include "rtmp_server/relay/relay_forwarder.hpp"
#include "support/hex.hpp"
#include "support/process.hpp"

namespace tarvolin::relay {
namespace {

namespace asio = boost::asio;
using test::PeerScript;
using test::ScriptedRtmpServer;

// The relay's five and whatever tries after them (attempt 6 on) are one
// series; a caller may cap it lower.
TEST(RelayBackoff, DoublesFromTwoSecondsUpToTheCap) {
    const struct {
        int attempt;
        double longest;
        double wait;
    } table[] = {{1, 30.0, 2.0}, {2, 30.0, 4.0},  {3, 30.0, 8.0}, {4, 30.0, 16.0},
                 {5, 30.0, 30.0}, {6, 30.0, 30.0}, {9, 30.0, 30.0}, {3, 5.0, 5.0}};
    for (const auto& row : table) {
        EXPECT_DOUBLE_EQ(reconnect_delay(row.attempt, row.longest), row.wait) << row.attempt << " " << row.longest;
    }
    EXPECT_DOUBLE_EQ(reconnect_delay(5), RelayForwarder::RECONNECT_MAX_DELAY);
}

// Records each wait and moves the fake clock instead of sleeping; an action
// per attempt can change the world before that attempt runs.
struct RecordingSleeper {
    FakeClock clock;
    std::vector<double> waits;
    std::function<void(int attempt)> before_attempt;

    // The options point back at this object through the clock address and the captured this, so
    // the sleeper must outlive the relay built from them and must not be moved.
    RelayOptions options() {
        RelayOptions o = test::quick_relay_options();
        o.clock = &clock;
        o.sleep = [this](double seconds) -> asio::awaitable<void> {
            waits.push_back(seconds);
            clock.advance_ms(seconds * 1000);
            // One wait is recorded per attempt, so the number of waits is the attempt number. The
            // callback runs after the clock has moved and before the attempt connects. Clearing
            // waits restarts this numbering at 1.
            if (before_attempt) before_attempt(static_cast<int>(waits.size()));
            co_return;
        };
        return o;
    }
};

// The five waits come to 60 seconds of fake time.
std::vector<double> full_series() { return {2.0, 4.0, 8.0, 16.0, 30.0}; }

TEST(RelayReconnect, GivesUpAfterFiveAttemptsWithTheirWaitsAndLines) {
    logging::LogCapture cap;
    RecordingSleeper sleeper;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        const auto port = testing::free_tcp_port();  // nothing listens there
        RelayForwarder relay(ex, "rtmp://127.0.0.1:" + std::to_string(port) + "/live", "k", 1, sleeper.options());
        std::vector<int> attempts_seen;
        // The callback needs the relay, so it is set after the options were handed over. That
        // still works because the sleep hook looks before_attempt up at each wait.
        sleeper.before_attempt = [&](int) {
            EXPECT_TRUE(relay.is_reconnecting());
            EXPECT_FALSE(relay.is_connected());
            // The counter already includes the coming attempt during its wait, so the first value
            // seen is 1 and not 0.
            attempts_seen.push_back(relay.reconnect_attempts());
        };
        EXPECT_FALSE(co_await relay.reconnect());
        EXPECT_FALSE(relay.is_reconnecting());
        // A failed series leaves the counter at the limit, which is the state the second call
        // below starts from.
        EXPECT_EQ(relay.reconnect_attempts(), 5);
        EXPECT_EQ(relay.last_connection_error().value_or(""), "Connection refused");
        EXPECT_EQ(attempts_seen, (std::vector<int>{1, 2, 3, 4, 5}));

        // A series started at the limit gives up at once.
        sleeper.waits.clear();
        // Drops the first series' lines, so the single error expected at the end of the test comes
        // from the second call alone.
        cap.clear();
        EXPECT_FALSE(co_await relay.reconnect());
        EXPECT_TRUE(sleeper.waits.empty());
    });
    EXPECT_EQ(cap.messages("rtmp_server", "ERROR"),
              (std::vector<std::string>{"Failed to reconnect to Twitch after 5 attempts"}));
}

TEST(RelayReconnect, SeriesLinesAlternateAndWaitTheBackoff) {
    logging::LogCapture cap;
    RecordingSleeper sleeper;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        const auto port = testing::free_tcp_port();
        RelayForwarder relay(ex, "rtmp://127.0.0.1:" + std::to_string(port) + "/live", "k", 1, sleeper.options());
        EXPECT_FALSE(co_await relay.reconnect());
    });
    EXPECT_EQ(sleeper.waits, full_series());
    std::vector<std::string> series;
    // Selecting by prefix keeps other lines out of the exact order check.
    for (const auto& r : cap.records())
        if (r.message.starts_with("Reconnection") || r.message.starts_with("Failed to reconnect"))
            series.push_back(r.level + " " + r.message);
    EXPECT_EQ(series, (std::vector<std::string>{
                          "INFO Reconnection attempt 1/5 to Twitch in 2.0s...",
                          "WARNING Reconnection attempt 1 failed: Connection refused",
                          "INFO Reconnection attempt 2/5 to Twitch in 4.0s...",
                          "WARNING Reconnection attempt 2 failed: Connection refused",
                          "INFO Reconnection attempt 3/5 to Twitch in 8.0s...",
                          "WARNING Reconnection attempt 3 failed: Connection refused",
                          "INFO Reconnection attempt 4/5 to Twitch in 16.0s...",
                          "WARNING Reconnection attempt 4 failed: Connection refused",
                          "INFO Reconnection attempt 5/5 to Twitch in 30.0s...",
                          "WARNING Reconnection attempt 5 failed: Connection refused",
                          "ERROR Failed to reconnect to Twitch after 5 attempts",
                      }));
}

std::vector<double> three_waits() { return {2.0, 4.0, 8.0}; }

TEST(RelayReconnect, ThirdAttemptSucceedsOnceTheTargetIsBack) {
    logging::LogCapture cap;
    RecordingSleeper sleeper;
    test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto server = std::make_unique<ScriptedRtmpServer>(ex, PeerScript{});
        const auto port = server->port();
        auto relay = std::make_shared<RelayForwarder>(ex, server->url(), "k", 1, sleeper.options());
        EXPECT_TRUE(co_await relay->connect());
        EXPECT_TRUE(co_await relay->send_video(share_bytes(test::from_hex("17 00")), 1000));
        const double first_start = relay->stats.start_time.value_or(0);

        server.reset();  // the target goes away
        // The port stays bound, not listening, until the target comes back:
        // attempts are refused, and no other test's listener can take it.
        asio::ip::tcp::socket holder(ex);
        holder.open(asio::ip::tcp::v4());
        holder.set_option(asio::socket_base::reuse_address(true));
        holder.bind({asio::ip::make_address("127.0.0.1"), port});
        co_await test::pause_ms(100);
        EXPECT_FALSE(relay->is_connected());
        std::unique_ptr<ScriptedRtmpServer> back;
        std::optional<bool> second_series;
        sleeper.before_attempt = [&](int attempt) {
            if (attempt == 1) {
                // A second series while one runs returns false at once.
                asio::co_spawn(ex, relay->reconnect(), [&](std::exception_ptr, bool r) { second_series = r; });
            }
            if (attempt == 3) {
                holder.close();
                back = std::make_unique<ScriptedRtmpServer>(ex, PeerScript{}, std::nullopt, "127.0.0.1", port);
            }
        };
        EXPECT_TRUE(co_await relay->reconnect());
        EXPECT_TRUE(relay->is_connected());
        EXPECT_FALSE(relay->is_reconnecting());
        EXPECT_EQ(relay->reconnect_attempts(), 0);
        EXPECT_FALSE(relay->last_connection_error().has_value());
        EXPECT_EQ(second_series, std::optional<bool>(false));
        EXPECT_GT(relay->stats.start_time.value_or(0), first_start);

        // The new connection starts its tracks at 0 again; counters go on.
        EXPECT_TRUE(co_await relay->send_video(share_bytes(test::from_hex("17 01")), 5000));
        co_await test::pause_ms(50);
        const auto video = back->messages_of_type(wire::RtmpConstants::MSG_VIDEO);
        EXPECT_EQ(video.size(), 1u);
        if (!video.empty()) {
            EXPECT_EQ(video[0].message.header.timestamp, 0u);
        }
        EXPECT_EQ(relay->stats.video_frames, 2u);
        co_await relay->disconnect();
    });
    EXPECT_EQ(sleeper.waits, three_waits());
    EXPECT_EQ(cap.count_containing("failed: Connection refused"), 2u);
    EXPECT_TRUE(cap.contains("Reconnection attempt 3/5 to Twitch in 8.0s..."));
    EXPECT_TRUE(cap.contains("Reconnection successful after 3 attempts"));
    EXPECT_TRUE(cap.contains("Reconnection already in progress, skipping"));
}

}  // namespace
}  // namespace tarvolin::relay
