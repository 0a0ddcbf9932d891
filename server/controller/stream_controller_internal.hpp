#pragma once
// Pieces of StreamController shared by its .cpp files (one job each).

#include <deque>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "server/controller/stream_controller.hpp"

namespace tarvolin {

namespace asio = boost::asio;

inline logging::Logger& controller_log() {
    static logging::Logger log = logging::get("server");
    return log;
}

// An awaited operation ended by cancellation (it is never turned into a result).
inline bool is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// One message on its way to a stream's relay.
struct StreamController::OutgoingMessage {
    enum class Kind { video, audio, metadata };

    OutgoingMessage(Kind kind_, SharedBytes data_, std::uint32_t timestamp_ = 0, bool counted_ = false,
                    std::string sent_line_ = {}, std::string error_line_ = {})
        : kind(kind_), data(std::move(data_)), timestamp(timestamp_), counted(counted_),
          sent_line(std::move(sent_line_)), error_line(std::move(error_line_)) {}

    Kind kind = Kind::video;
    SharedBytes data;
    std::uint32_t timestamp = 0;
    // A forwarded frame (counted towards the failure limit); headers and
    // metadata are not.
    bool counted = false;
    std::string sent_line;   // logged at info level when the send succeeds
    std::string error_line;  // prefix of the error line when the send throws
};

// The ordered send queue of one relay.
struct StreamController::RelayOutbox {
    // Bound on what a stalled target can make the controller hold.
    static constexpr std::size_t MAX_QUEUED_BYTES = 32u << 20;
    static constexpr std::size_t MAX_QUEUED_MESSAGES = 8192;

    explicit RelayOutbox(std::shared_ptr<RelayLink> target) : relay(std::move(target)) {}

    std::shared_ptr<RelayLink> relay;
    std::deque<OutgoingMessage> queue;
    std::size_t queued_bytes = 0;
    bool pumping = false;
    bool closed = false;      // the relay left the stream: the pump ends
    bool held = false;        // a rebuild runs: frames are not queued
    bool overflowing = false; // a "queue full" warning was logged

    void clear() {
        queue.clear();
        queued_bytes = 0;
    }
};

// The opening, rebuild or retry wait of one stream's relay; one at a time.
struct StreamController::RelayJob {
    std::uint64_t id = 0;
    asio::cancellation_signal cancel;
};

template <typename Body>
void StreamController::_spawn_task(Body body, std::shared_ptr<RelayJob> job) {
    ++_live_tasks;
    auto slot = job ? job->cancel.slot() : asio::cancellation_slot();
    auto done = [this, job, alive = std::weak_ptr<int>(_alive)](std::exception_ptr error) {
        if (!alive.lock()) return;
        --_live_tasks;
        if (error && !is_cancellation(error)) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                controller_log()->error("Error in controller task: {}", e.what());
            } catch (...) {
                controller_log()->error("Error in controller task: unknown error");
            }
        }
    };
    asio::co_spawn(_io, std::move(body), asio::bind_cancellation_slot(slot, std::move(done)));
}

}  // namespace tarvolin
