/*
 * Starts controller coroutines that their caller does not wait for, and deals with how they end.
 * spawn_task counts a coroutine as live and runs it on io_; its completion handler takes it off
 * the count and logs a failure through controller_log, unless is_cancellation recognises an
 * ordinary cancel.
 */
#pragma once
// Pieces of StreamController shared by its .cpp files (one job each).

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
#include "server/controller/relay_job.hpp"
#include "server/controller/stream_controller.hpp"
#include "server/controller/stream_relay.hpp"

namespace tarvolin {

namespace asio = boost::asio;

inline logging::Logger& controller_log() {
    static logging::Logger log = logging::get("server");
    return log;
}

// An awaited operation ended by cancellation (it is never turned into a result).
inline bool is_cancellation(const std::exception_ptr& error) {
    // An exception_ptr can be inspected only by rethrowing it, so error must not be null.
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

template <typename Body>
void StreamController::spawn_task(Body body, std::shared_ptr<RelayJob> job) {
    ++live_tasks_;
    // Without a job the slot is empty and nothing can cancel the task: disconnect_later relies on
    // this to finish after a job's cancellation.
    auto slot = job ? job->cancellation_slot() : asio::cancellation_slot();
    auto done = [this, job, alive = std::weak_ptr<int>(alive_)](std::exception_ptr error) {
        // Once alive_ has expired, this may dangle, so the check comes before any member is
        // touched.
        if (!alive.lock()) return;
        --live_tasks_;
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
    asio::co_spawn(io_, std::move(body), asio::bind_cancellation_slot(slot, std::move(done)));
}

}  // namespace tarvolin
