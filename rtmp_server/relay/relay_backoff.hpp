#pragma once
// The back-off of a relay towards its target: one series of attempts whose
// waits double from 2 s up to a cap. The relay's own reconnection makes the
// first MAX_RECONNECT_ATTEMPTS of a series; a caller that goes on trying
// after it (the controller's relay job) continues the same series, so the
// waits after a loss run 2, 4, 8, 16, 30, 30, ... s, never starting over.
// Both wait through one RelaySleep, the seam tests replace.
//
// Loop thread only; no state (the constants and the caller's sleep only),
// owns nothing. Nothing here throws except cancellation of a wait.

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarvolin::relay {

// The reconnection constants, a base of RelayForwarder.
struct RelayBackoff {
    static constexpr int MAX_RECONNECT_ATTEMPTS = 5;
    static constexpr double RECONNECT_BASE_DELAY = 2.0;
    static constexpr double RECONNECT_MAX_DELAY = 30.0;
};

// Wait before attempt n (from 1) of a series, in seconds: 2 s doubled for
// each further attempt, at most `longest`.
double reconnect_delay(int attempt, double longest = RelayBackoff::RECONNECT_MAX_DELAY);

// How the waits of a series pass. Empty: a steady timer. Tests pass one that
// records each wait and moves a fake clock.
using RelaySleep = std::function<boost::asio::awaitable<void>(double seconds)>;

// Waits `seconds` through `sleep`, or on a timer of `executor` when it is empty.
boost::asio::awaitable<void> backoff_sleep(const RelaySleep& sleep, boost::asio::any_io_executor executor,
                                           double seconds);

}  // namespace tarvolin::relay
