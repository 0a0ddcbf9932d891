#include "server/controller/relay_job.hpp"

#include <chrono>

#include "rtmp_server/relay/relay_backoff.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::controller {

RelayJob::RelayJob(StreamRelay& relay, const RelayTools& tools, Kind kind)
    : relay_(relay), tools_(tools), kind_(kind) {}

const std::string& RelayJob::stream_id() const { return relay_.stream_id(); }

asio::awaitable<void> RelayJob::run() {
    struct Leave {
        RelayJob& job;
        ~Leave() { job.leave_relay(); }
    } leave{*this};

    // No co_await on the right of &&: g++ 12 evaluates it whatever the left gives.
    Outcome outcome = Outcome::no_retry;
    if (kind_ == Kind::rebuild) outcome = co_await relay_._reconnect_to_twitch(*this);
    else outcome = co_await relay_._connect_to_twitch(*this);
    while (outcome == Outcome::retry) {
        if (!co_await wait_before_retry()) break;
        outcome = co_await relay_._connect_to_twitch(*this);
    }
}

void RelayJob::cancel() {
    // Set before the signal is emitted, so code resumed by the signal already sees the job as
    // cancelled.
    cancelled_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
}

bool RelayJob::still_wanted() const { return !cancelled_ && relay_.wanted(); }

asio::awaitable<bool> RelayJob::wait_before_retry() {
    if (!still_wanted()) co_return false;
    ++retries_;
    const double seconds = relay::reconnect_delay(series_before_ + retries_, tools_.retry_longest_seconds);
    const auto pause = std::chrono::duration_cast<Clock::SteadyTime::duration>(std::chrono::duration<double>(seconds));
    next_attempt_at_ = tools_.clock.steady_now() + pause;
    controller_log()->info("Retrying the forwarding connection in {}s (retry {}, stream: {})", seconds, retries_,
                           stream_id());
    co_await relay::backoff_sleep(tools_.sleep, tools_.io.get_executor(), seconds);
    next_attempt_at_.reset();
    co_return still_wanted();
}

// Whoever cancelled the job has taken it off its relay already.
void RelayJob::leave_relay() {
    if (!cancelled_) relay_.job_ended(*this);
}

}  // namespace tarvolin::controller
