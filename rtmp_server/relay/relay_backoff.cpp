#include "rtmp_server/relay/relay_backoff.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvolin::relay {

double reconnect_delay(int attempt, double longest) {
    return std::min(RelayBackoff::RECONNECT_BASE_DELAY * std::pow(2.0, attempt - 1), longest);
}

boost::asio::awaitable<void> backoff_sleep(const RelaySleep& sleep, boost::asio::any_io_executor executor,
                                           double seconds) {
    if (sleep) {
        co_await sleep(seconds);
        co_return;
    }
    boost::asio::steady_timer timer(executor);
    timer.expires_after(std::chrono::duration_cast<boost::asio::steady_timer::duration>(
        std::chrono::duration<double>(std::max(seconds, 0.0))));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace tarvolin::relay
