#pragma once
// What the controller needs of one outgoing relay. The real one wraps
// RelayForwarder; tests put a scripted fake behind the same face.
//
// Threads: the loop thread only. Owns: the real one its RelayForwarder.
// Throws: the factory when the URL cannot be used; the operations nothing
// but cancellation (they report failures as results).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "rtmp_server/relay/relay_backoff.hpp"
#include "rtmp_server/relay/relay_media.hpp"
#include "rtmp_server/wire/connection_stats.hpp"

namespace boost::asio {
class io_context;
}

namespace tarvolin::controller {

class RelayLink {
public:
    virtual ~RelayLink() = default;

    // Each true when the relay is publishing afterwards; never throw except
    // for cancellation.
    virtual boost::asio::awaitable<bool> connect() = 0;
    virtual boost::asio::awaitable<bool> reconnect() = 0;
    virtual boost::asio::awaitable<void> disconnect() = 0;

    // True when the message was written; a failed video or audio send leaves
    // the relay disconnected.
    virtual boost::asio::awaitable<bool> send_video(SharedBytes data, std::uint32_t timestamp) = 0;
    virtual boost::asio::awaitable<bool> send_audio(SharedBytes data, std::uint32_t timestamp) = 0;
    virtual boost::asio::awaitable<bool> send_metadata(SharedBytes data) = 0;
    // A data message that travels with the media, on the audio's timeline.
    virtual boost::asio::awaitable<bool> send_data(SharedBytes data, std::uint32_t timestamp) = 0;
    // Video and audio messages in order, written together where the relay
    // can; returns how many were sent before the first failure. By default
    // one send_video, send_audio or send_data each.
    virtual boost::asio::awaitable<std::size_t> send_media(std::vector<relay::RelayMedia> messages);
    // send_media without a wait where the relay can (it has written all it
    // was given); nullopt, with nothing sent, where it cannot (by default).
    virtual std::optional<std::size_t> send_media_now(std::vector<relay::RelayMedia>& /*messages*/) {
        return std::nullopt;
    }

    virtual bool is_connected() const = 0;
    virtual bool is_reconnecting() const = 0;
    virtual int reconnect_attempts() const = 0;
    virtual std::optional<std::string> last_connection_error() const = 0;
    virtual wire::ConnectionStats stats() const = 0;
    // While its own reconnection waits: when the next attempt is due, on
    // the clock the factory was given.
    virtual std::optional<Clock::SteadyTime> next_attempt_at() const { return std::nullopt; }
    // While connected: why the target does not take what the relay writes
    // ("The target has not read for N s"); it then does not count as
    // forwarding. Null while it reads.
    virtual std::optional<std::string> stall_reason() const { return std::nullopt; }
};

struct RelayEndpoint {
    std::string server_url;
    std::string broadcast_key;
    int stream_id = 1;
};

// Builds a relay for a target; may throw when the URL cannot be used.
using RelayFactory = std::function<std::shared_ptr<RelayLink>(boost::asio::io_context&, const RelayEndpoint&)>;

// RelayForwarder behind RelayLink; its reconnection waits through `sleep`
// and its times come from `clock` (null: the system clock).
RelayFactory relay_forwarder_factory(relay::RelaySleep sleep = {}, const Clock* clock = nullptr);

}  // namespace tarvolin::controller
