#pragma once
// One stream's relay job: the opening of its relay, or the rebuild of a relay
// that lost its connection, and while that fails, a new opening after each
// pause for as long as the publisher stays. At most one job per stream; the
// publisher's departure and `stop` cancel it. Runs on the loop thread.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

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
};

}  // namespace tarvolin
