#include "server/controller/relay_job.hpp"

#include <chrono>

#include "rtmp_server/relay/relay_backoff.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin {

RelayJob::RelayJob(StreamController& controller, std::string stream_id, Kind kind)
    : controller_(controller), controller_alive_(controller.alive_), stream_id_(std::move(stream_id)), kind_(kind) {}

asio::awaitable<void> RelayJob::run() {
    struct Leave {
        RelayJob& job;
        ~Leave() { job.leave_stream(); }
    } leave{*this};

    // No co_await on the right of &&: g++ 12 evaluates it whatever the left gives.
    Outcome outcome = Outcome::no_retry;
    if (kind_ == Kind::rebuild) outcome = co_await controller_._reconnect_to_twitch(*this);
    else outcome = co_await controller_._connect_to_twitch(*this);
    while (outcome == Outcome::retry) {
        if (!co_await wait_before_retry()) break;
        outcome = co_await controller_._connect_to_twitch(*this);
    }
}

void RelayJob::cancel() {
    cancelled_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
}

bool RelayJob::still_wanted() const { return !cancelled_ && controller_.relay_wanted(stream_id_); }

asio::awaitable<bool> RelayJob::wait_before_retry() {
    if (!still_wanted()) co_return false;
    ++retries_;
    const double seconds = reconnect_delay(series_before_ + retries_, controller_.relay_retry_seconds_);
    const auto pause = std::chrono::duration_cast<Clock::SteadyTime::duration>(std::chrono::duration<double>(seconds));
    next_attempt_at_ = controller_.clock_.steady_now() + pause;
    controller_log()->info("Retrying the forwarding connection in {}s (retry {}, stream: {})", seconds, retries_,
                           stream_id_);
    co_await backoff_sleep(controller_.seams_.sleep, controller_.io_.get_executor(), seconds);
    next_attempt_at_.reset();
    co_return still_wanted();
}

// Whoever cancelled the job has taken it off its stream already.
void RelayJob::leave_stream() {
    if (cancelled_ || !controller_alive_.lock()) return;
    StreamState* state = controller_.streams_.get(stream_id_);
    if (state && state->relay_job.get() == this) state->relay_job.reset();
}

}  // namespace tarvolin
