#pragma once
// RelayJob: one stream's relay job: the opening of its relay, or the rebuild
// of a relay that lost its connection, and while that fails, a new opening
// after each pause for as long as the relay is wanted. The pauses grow as a
// relay's own reconnection does (2, 4, 8, 16 s, then every 30 s), so a
// target that is down for a moment is reached soon after it is back.
//
// Threads: the loop thread only.
// Owns: its cancellation signal and its retry count. Its StreamRelay owns
// it (at most one job per relay) and runs the steps; the publisher's
// departure and `stop` cancel it.
// Throws: nothing but cancellation, which ends `run`.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "common/clock.hpp"

namespace tarvolin::controller {

class StreamRelay;
struct RelayTools;

class RelayJob {
public:
    enum class Kind { opening, rebuild };
    // What one opening or rebuild came to.
    enum class Outcome { opened, no_retry, retry };

    RelayJob(StreamRelay& relay, const RelayTools& tools, Kind kind);

    // The whole job: open or rebuild, then wait and open again while the
    // step failed and the relay is still wanted. On its way out the job
    // leaves its relay, unless it was cancelled.
    boost::asio::awaitable<void> run();

    // The operation the job awaits is cancelled; a step that finishes anyway
    // sees `cancelled` and changes nothing more.
    void cancel();
    bool cancelled() const { return cancelled_; }
    boost::asio::cancellation_slot cancellation_slot() { return cancel_.slot(); }

    const std::string& stream_id() const;

    // The relay's own reconnection made `attempts` of the series before it
    // gave up; the job's retries go on from there.
    void continue_series_after(int attempts) { series_before_ = attempts; }
    // Retries (openings after a pause) the job has begun, and while it
    // waits, when the next is due.
    int retries() const { return retries_; }
    std::optional<Clock::SteadyTime> next_attempt_at() const { return next_attempt_at_; }

private:
    boost::asio::awaitable<bool> wait_before_retry();
    bool still_wanted() const;
    void leave_relay();

    StreamRelay& relay_;
    const RelayTools& tools_;
    Kind kind_;
    bool cancelled_ = false;
    boost::asio::cancellation_signal cancel_;
    int series_before_ = 0;
    int retries_ = 0;
    std::optional<Clock::SteadyTime> next_attempt_at_;
};

}  // namespace tarvolin::controller
