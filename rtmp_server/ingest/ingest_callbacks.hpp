#pragma once
// What the ingest server hands its owner. Every callback runs on the loop
// thread in the publisher's own task: a coroutine is awaited, so a slow
// callback holds up only that publisher; a message callback may also be a
// plain function, called at once (no coroutine frame for a frame that needs
// no wait). An empty callback is skipped. The first
// argument is always the publisher's stream id ("stream_1", ...), never a
// message stream id.
//
// Errors a callback throws are not caught at the call:
//   on_connect     ends that publisher's connection;
//   on_disconnect  is logged by the connection, whose socket is still closed;
//   on_stream_key  is logged, and the publish is still answered;
//   on_video, on_audio, on_metadata are logged and reading goes on.
//
// IngestCallbacks is a plain value that owns its callables (and whatever
// they hold); the server copies it to each connection.

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "common/bytes.hpp"

namespace tarvolin::ingest {

class IngestConnection;

// A message callback (stream id, the whole message payload as received, RTMP
// timestamp in ms): made from a callable that returns void (plain) or
// boost::asio::awaitable<void> (suspending).
class IngestMessageHandler {
public:
    using Plain = std::function<void(const std::string& stream_id, SharedBytes payload, std::uint32_t timestamp)>;
    using Suspending =
        std::function<boost::asio::awaitable<void>(std::string stream_id, SharedBytes payload, std::uint32_t timestamp)>;

    IngestMessageHandler() = default;
    template <class F>
        requires std::invocable<F&, const std::string&, SharedBytes, std::uint32_t>
    IngestMessageHandler(F f) {  // implicit: callbacks are assigned lambdas
        if constexpr (std::is_void_v<std::invoke_result_t<F&, const std::string&, SharedBytes, std::uint32_t>>) {
            plain_ = std::move(f);
        } else {
            suspending_ = std::move(f);
        }
    }

    explicit operator bool() const { return plain_ || suspending_; }
    bool suspends() const { return static_cast<bool>(suspending_); }
    // For a plain handler.
    void call(const std::string& stream_id, SharedBytes payload, std::uint32_t timestamp) const {
        plain_(stream_id, std::move(payload), timestamp);
    }
    // For a suspending handler.
    boost::asio::awaitable<void> await(std::string stream_id, SharedBytes payload, std::uint32_t timestamp) const {
        return suspending_(std::move(stream_id), std::move(payload), timestamp);
    }

private:
    Plain plain_;
    Suspending suspending_;
};

struct IngestCallbacks {
    // (stream id, the connection): after a good handshake / once when it ends.
    using ConnectionEvent = std::function<boost::asio::awaitable<void>(std::string stream_id, IngestConnection& conn)>;
    // (stream id, the publishing name of publish), only when it is not empty.
    using StreamKeyEvent = std::function<boost::asio::awaitable<void>(std::string stream_id, std::string key)>;
    using MessageEvent = IngestMessageHandler;

    MessageEvent on_video;        // every video message (type 9)
    MessageEvent on_audio;        // every audio message (type 8)
    ConnectionEvent on_connect;
    ConnectionEvent on_disconnect;
    StreamKeyEvent on_stream_key;
    MessageEvent on_metadata;     // every AMF0 data message (type 18), after the size scan
};

}  // namespace tarvolin::ingest
