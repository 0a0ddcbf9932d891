#pragma once
// Pieces of StreamController and StreamRelay shared by their .cpp files (one
// job each).
// Threads: the loop thread only. Owns nothing. Throws nothing but
// cancellation (out of RelaySide::clear_way_to, below).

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
#include "server/controller/stream_relay.hpp"

namespace tarvolin::controller {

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

// RelaySide: the controller as its relays see it; each question goes to the
// controller's own rule for it. Loop thread only; owns nothing (the
// controller owns it); throws nothing but cancellation out of `clear_way_to`.
class StreamController::RelaySide final : public RelayHost {
public:
    explicit RelaySide(StreamController& controller) : controller_(controller) {}

    StoredMessages stored(const std::string& stream_id) const override {
        const StreamState* state = controller_.streams_.get(stream_id);
        return state ? state->stored : StoredMessages{};
    }
    bool video_has_keyframes(const std::string& stream_id) const override {
        const StreamState* state = controller_.streams_.get(stream_id);
        return state && state->video_keyframes;
    }
    bool is_twitch_direct() const override { return controller_._is_twitch_direct(); }
    std::optional<RelayDestination> target_for(const std::string& stream_id) override {
        return controller_.target_for(stream_id);
    }
    asio::awaitable<void> clear_way_to(const RelayEndpoint& target) override {
        return controller_.cut_drains_towards(target.server_url, target.broadcast_key);
    }
    bool relay_wanted(const std::string& stream_id) const override { return controller_.relay_wanted(stream_id); }
    bool lost_after_departure(const std::string& stream_id) override {
        return controller_.end_drain_of_lost_relay(stream_id);
    }
    void relay_rebuilt() override { controller_._reset_relay_baselines(); }
    void frame_sent(const std::string& stream_id) override {
        if (controller_.in_session(stream_id)) ++controller_.session_frames_sent_;
    }
    void spawn(asio::awaitable<void> task, std::shared_ptr<RelayJob> job) override {
        controller_.spawn_task(std::move(task), std::move(job));
    }

private:
    StreamController& controller_;
};

}  // namespace tarvolin::controller
