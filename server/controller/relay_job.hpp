#pragma once
// One stream's relay job: the opening of its relay, or the rebuild of a relay
// that lost its connection, and while that fails, a new opening after each
// pause for as long as the publisher stays. The pauses continue the relay's
// back-off series (relay_backoff.hpp) rather than start one of their own:
// after a failed first opening they are 2, 4, 8, 16 s, then every 30 s;
// after a failed rebuild, whose relay made the first attempts of the series
// itself, the openings follow on from there (every 30 s). At most one job per
// stream; the publisher's departure and `stop` cancel it. Runs on the loop
// thread.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "common/clock.hpp"

namespace tarvolin {

class StreamController;

class RelayJob {
public:
    enum class Kind { opening, rebuild };
    // What one opening or rebuild came to.
    enum class Outcome { opened, no_retry, retry };

    RelayJob(StreamController& controller, std::string stream_id, Kind kind);

    // The whole job: open or rebuild, then wait and open again while the
    // step failed and the relay is still wanted. On its way out the job
    // leaves its stream, unless it was cancelled.
    boost::asio::awaitable<void> run();

    // The operation the job awaits is cancelled; a step that finishes anyway
    // sees `cancelled` and changes nothing more.
    void cancel();
    bool cancelled() const { return cancelled_; }
    boost::asio::cancellation_slot cancellation_slot() { return cancel_.slot(); }

    const std::string& stream_id() const { return stream_id_; }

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
    void leave_stream();

    StreamController& controller_;
    std::weak_ptr<int> controller_alive_;
    std::string stream_id_;
    Kind kind_;
    bool cancelled_ = false;
    boost::asio::cancellation_signal cancel_;
    int series_before_ = 0;
    int retries_ = 0;
    std::optional<Clock::SteadyTime> next_attempt_at_;
};

}  // namespace tarvolin
