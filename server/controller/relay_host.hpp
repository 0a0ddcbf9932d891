#pragma once
// RelayHost: the controller as a stream's relay sees it, and what all the
// relays of one controller share. A relay reads its stream's stored headers
// and metadata, asks where to publish and whether it is still wanted, and
// adds to the counters; it never reads the controller's own state.
//
// Threads: the loop thread only. Owns nothing; the controller that implements
// it outlives every relay task (its `stop` waits for them). Throws nothing,
// except cancellation out of `clear_way_to`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "rtmp_server/relay/relay_backoff.hpp"
#include "server/controller/relay_link.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tarvolin::controller {

class RelayJob;

// What a stream keeps for the openings and rebuilds of its relay; an empty
// entry is not sent.
struct StoredMessages {
    SharedBytes metadata;       // `_stream_metadata`: the last onMetaData
    SharedBytes video_init;     // `_stream_video_init`
    SharedBytes audio_init;     // `_stream_audio_init`
    SharedBytes audio_init_ex;  // `_stream_audio_init_ex`
    // The last onExpectAdditionalMedia (the VOD track announced): the direct
    // mode sends it after the metadata on every opening and rebuild.
    SharedBytes expect_media;
};

// Where an opening publishes, resolved by the controller when the attempt
// begins (a target or key changed meanwhile applies to it).
struct RelayDestination {
    RelayEndpoint endpoint;
    std::string orientation;  // as the log lines name it
};

// What the relays of one controller count together.
struct RelayCounters {
    std::int64_t fail_count = 0;  // `_fail_count`: consecutive failed video sends, all streams together
    std::int64_t max_fails = 10;  // `_max_fails`
    bool relaying = false;        // `_relaying`: false when a rebuild starts, true after one that succeeds
    std::uint64_t relays_entered = 0;  // the last entry number given
};

// How the relays of one controller make, time and pause things.
struct RelayTools {
    boost::asio::io_context& io;
    const Clock& clock;
    RelayFactory relay_factory;
    // The pauses of a relay job before it tries again; empty: a timer on the loop.
    relay::RelaySleep sleep;
    double retry_longest_seconds = 30.0;  // the longest pause between attempts
};

class RelayHost {
public:
    virtual ~RelayHost() = default;

    // The stream's stored headers and metadata as they stand; all empty for
    // a stream the controller no longer keeps.
    virtual StoredMessages stored(const std::string& stream_id) const = 0;
    // The publisher's video carries keyframe flags: a new connection starts
    // at a keyframe.
    virtual bool video_has_keyframes(const std::string& stream_id) const = 0;
    virtual bool is_twitch_direct() const = 0;

    // Where the stream publishes now, or nullopt (logged) when no key is set.
    virtual std::optional<RelayDestination> target_for(const std::string& stream_id) = 0;
    // Ends the drains of departed streams that publish to the same place, so
    // that the new relay is the only publisher there.
    virtual boost::asio::awaitable<void> clear_way_to(const RelayEndpoint& target) = 0;
    // Whether a failed opening or rebuild is worth trying again.
    virtual bool relay_wanted(const std::string& stream_id) const = 0;
    // The relay lost its connection after its publisher left: the host ends
    // the drain and returns true, and no rebuild starts.
    virtual bool lost_after_departure(const std::string& stream_id) = 0;
    // A rebuild succeeded: the status's loss measurement starts again.
    virtual void relay_rebuilt() = 0;
    // A frame of the publisher (not a header or data message) reached the
    // target; it counts in the session the stream belongs to.
    virtual void frame_sent(const std::string& stream_id) = 0;

    // Runs a relay's task on the loop, counted so the controller's `stop`
    // waits for it. A job's cancellation signal reaches what the task awaits,
    // and the job lives until the task has ended.
    virtual void spawn(boost::asio::awaitable<void> task, std::shared_ptr<RelayJob> job = nullptr) = 0;
};

}  // namespace tarvolin::controller
