#pragma once
// The relay's byte stream towards its target: TCP or TLS (OpenSSL's stream on
// Linux, the system's SChannel on Windows: RelaySchannelStream), with
// deadlines on everything that could otherwise wait forever. Writes never suspend: a whole
// message is queued at once and one background flusher writes the queue in
// order, so messages of concurrent senders never interleave; `drain` waits
// until the caller's messages are written. Inside a WriteBatch the messages
// queued go out together at its end.
//
// Lives on the relay's event loop. Owns the socket (or TLS stream), the write
// queue and the flusher task. Failures throw boost::system::system_error
// (see each method), TLS failures with the same texts on both systems.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/bytes.hpp"
#include "rtmp_server/relay/relay_outgoing.hpp"

namespace tarvolin::relay {

// The TLS client settings (trusted authorities loaded) of one relay: built by
// its first rtmps:// open and reused by the later ones. Opaque.
struct RelayTlsContext;

class RelayTransport {
public:
    using Duration = std::chrono::steady_clock::duration;

    struct Options {
        bool tls = false;
        // PEM file of the certificate authorities to trust; empty: the system's store.
        std::string ca_file;
        // Queued bytes not yet written beyond which a write fails at once.
        std::size_t max_pending_bytes = 64u << 20;
        // Shared by the transports of one relay (see make_tls_context); null:
        // this transport builds settings of its own.
        std::shared_ptr<RelayTlsContext> tls_context;
    };

    // An empty holder for Options::tls_context; filled at the first TLS open.
    static std::shared_ptr<RelayTlsContext> make_tls_context();

    static std::shared_ptr<RelayTransport> create(boost::asio::any_io_executor executor, Options options);
    ~RelayTransport();
    RelayTransport(const RelayTransport&) = delete;
    RelayTransport& operator=(const RelayTransport&) = delete;

    // Resolves, connects and (TLS) verifies the server's certificate for `host`
    // and completes the TLS handshake, each step within `deadline`. Throws
    // boost::system::system_error (timed_out on a deadline).
    boost::asio::awaitable<void> open(std::string host, std::uint16_t port, Duration deadline);

    // Reads exactly out.size() bytes within the deadline; a deadline closes the
    // connection and throws timed_out.
    boost::asio::awaitable<void> read_exact(std::span<Byte> out, Duration deadline);
    // Reads what is there (at least one byte); end of stream throws eof.
    boost::asio::awaitable<std::size_t> read_some(std::span<Byte> out);

    // Queues one whole message without suspending. Throws when the connection
    // is closing or failed, or when the queue is over its cap.
    void write(OutgoingMessage message);
    // Between cork() and uncork() writes only queue; uncork() then writes
    // all that is queued, with one gathered write where the socket takes it.
    void cork();
    void uncork();
    // Waits until every message queued so far is written. A deadline fails the
    // whole connection (the peer stopped reading) and throws timed_out.
    boost::asio::awaitable<void> drain(Duration deadline);

    // True once closed by us or failed.
    bool is_closing() const;
    // Whether messages wait to be handed to the socket. Those deferred to the
    // end of the loop's write batch (see WriteBatch) leave within the
    // current handler and do not count.
    bool has_queued() const;
    // The socket's OS handle, to read its TCP state; -1 once closed.
    std::intptr_t native_socket() const;
    // Closes at once; queued bytes are dropped and waiting drains fail.
    void close();

private:
    struct Impl;
    explicit RelayTransport(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarvolin::relay
