#pragma once
// The local RTMP server the broadcasting software publishes to. It listens on
// config.bind_host:bind_port, gives every accepted socket a stream id
// ("stream_1", "stream_2", ... never reused while the object lives, also
// across stop and start) and an IngestConnection run as a coroutine of its
// own, and keeps statistics that outlive single connections.
//
// Runs on one event loop: start, stop and every accessor must be used on the
// loop thread. Destroy it on that thread or after the loop has stopped;
// connection tasks still running then are cancelled and call no callback.
// Owns the listener, the live connections and their shared memory budget;
// only start() throws (a bind failure).

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rtmp_server/ingest/ingest_callbacks.hpp"
#include "rtmp_server/ingest/ingest_connection.hpp"
#include "rtmp_server/ingest/ingest_limits.hpp"
#include "rtmp_server/ingest/ingest_records.hpp"

namespace tarvolin::ingest {

class IngestServer {
public:
    // Opens nothing. on_connect and on_disconnect are called with the
    // server's own bookkeeping already done; the other four are handed to
    // every connection unchanged. `limits` bound what the connections may
    // hold; their unfinished messages share one budget.
    explicit IngestServer(IngestConfig config, IngestCallbacks callbacks = {}, IngestLimits limits = {});
    ~IngestServer();
    IngestServer(const IngestServer&) = delete;
    IngestServer& operator=(const IngestServer&) = delete;

    // Opens the listener on the caller's executor and returns once it
    // accepts; accepting goes on until stop(). A bind failure propagates
    // (boost::system::system_error), also when a listener is already open.
    boost::asio::awaitable<void> start();

    // Closes the listener and every listed connection's socket, empties the
    // list and returns once every accepted socket is closed. The connections'
    // on_disconnect may still arrive after it returns.
    boost::asio::awaitable<void> stop();

    // True while at least one connection is listed (from its acceptance).
    bool is_connected() const;
    // A new record each time: packets and bytes of the connections that ended
    // in this statistics period plus the listed ones, frames of the listed
    // ones, start_time/client_ip of the period's latest handshake.
    wire::ConnectionStats stats() const;

    // Connections refused because every place was taken by a publisher
    // sending media, since the server was made.
    std::uint64_t refused_connections() const;

    // Bytes that the unfinished messages of all connections hold now.
    std::size_t unfinished_bytes() const;

    // The live publisher connections, in the order of acceptance.
    const std::vector<std::shared_ptr<IngestConnection>>& _connections() const;

    const IngestConfig& config() const;
    // The port the listener is bound to (differs from config().bind_port when
    // that is 0); 0 before start.
    std::uint16_t local_port() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tarvolin::ingest
