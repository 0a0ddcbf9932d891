#pragma once
// What the ingest server hands its owner. Every callback is a coroutine that
// the publisher's own task awaits on the loop thread, so a slow callback
// holds up only that publisher; an empty callback is skipped. The first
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

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/bytes.hpp"

namespace tarvolin::ingest {

class IngestConnection;

struct IngestCallbacks {
    // (stream id, the connection): after a good handshake / once when it ends.
    using ConnectionEvent = std::function<boost::asio::awaitable<void>(std::string stream_id, IngestConnection& conn)>;
    // (stream id, the publishing name of publish), only when it is not empty.
    using StreamKeyEvent = std::function<boost::asio::awaitable<void>(std::string stream_id, std::string key)>;
    // (stream id, the whole message payload as received, RTMP timestamp in ms).
    using MessageEvent =
        std::function<boost::asio::awaitable<void>(std::string stream_id, SharedBytes payload, std::uint32_t timestamp)>;

    MessageEvent on_video;        // every video message (type 9)
    MessageEvent on_audio;        // every audio message (type 8)
    ConnectionEvent on_connect;
    ConnectionEvent on_disconnect;
    StreamKeyEvent on_stream_key;
    MessageEvent on_metadata;     // every AMF0 data message (type 18), after the size scan
};

}  // namespace tarvolin::ingest
