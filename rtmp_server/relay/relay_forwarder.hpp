#pragma once
// RelayForwarder: the RTMP publishing client that carries one delayed stream
// to its target (the platform ingest or a custom RTMP server), over TCP
// ("rtmp://") or TLS ("rtmps://").
//
// Every operation is a coroutine on the one event loop and must be awaited
// there; keep the relay alive (std::shared_ptr) while any of them is in
// flight. is_connected() may be read from any thread; the other status
// readers and `stats` belong to the loop thread. It owns its current
// connection and the TLS settings its connections share. Only the
// constructor throws (a URL it cannot use); the operations report failures
// as results and let only cancellation through.
//
//   auto relay = std::make_shared<RelayForwarder>(io.get_executor(), url, key, 1);
//   if (co_await relay->connect()) co_await relay->send_video(payload, ts);

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "rtmp_server/relay/relay_backoff.hpp"
#include "rtmp_server/wire/amf0.hpp"
#include "rtmp_server/wire/connection_stats.hpp"
#include "rtmp_server/relay/relay_media.hpp"
#include "rtmp_server/relay/relay_url.hpp"
#include "rtmp_server/wire/rtmp_constants.hpp"

namespace tarvolin::relay {

class RelayConnection;
struct RelayTlsContext;

// Waits of the relay in seconds. The defaults are the protocol's; tests may
// shorten them.
struct RelayTimeouts {
    double tcp_connect = 10.0;        // name resolution + TCP connect, and the TLS handshake
    double handshake_read = 10.0;     // each of S0, S1, S2
    double drain = 10.0;              // one message written out; beyond: target stopped reading
    double connect_reply = 10.0;
    double create_stream_reply = 5.0;
    double publish_first_reply = 2.0;
    double publish_reply = 5.0;
    // After Publish.Start: a target that hangs up within it refused.
    double publish_confirm = 0.5;
    double disconnect_pause = 0.1;
};

struct RelayOptions {
    // PEM file of the certificate authorities trusted for rtmps:// targets;
    // empty: the system's trust store.
    std::string ca_file;
    RelayTimeouts timeouts;
    // The waits between reconnection attempts; empty: a timer on the
    // relay's executor. The controller passes its own, so its relays and its
    // relay jobs wait through one seam.
    RelaySleep sleep;
    // Wall time for the handshake and stats.start_time; null: system_clock().
    const Clock* clock = nullptr;
};

class RelayForwarder : public wire::RtmpConstants, public wire::Amf0Encoders, public RelayBackoff {
public:
    static constexpr std::uint64_t AUDIO_LOG_INTERVAL = 200;

    // Parses the URL (see parse_relay_url); throws std::invalid_argument when
    // its port text is no decimal integer. Opens nothing.
    RelayForwarder(boost::asio::any_io_executor executor, std::string server_url, std::string broadcast_key,
                   std::uint32_t stream_id = 1, RelayOptions options = {});
    ~RelayForwarder();
    RelayForwarder(const RelayForwarder&) = delete;
    RelayForwarder& operator=(const RelayForwarder&) = delete;

    // Status. is_connected() is safe from any thread.
    bool is_connected() const { return _connected.load(std::memory_order_acquire); }
    bool is_reconnecting() const { return _is_reconnecting; }
    int reconnect_attempts() const { return _reconnect_attempts; }
    const std::optional<std::string>& last_connection_error() const { return _last_connection_error; }
    // While reconnect() waits before an attempt: when that attempt is due
    // (on the options' clock). None otherwise.
    std::optional<Clock::SteadyTime> next_attempt_at() const { return next_attempt_at_; }
    // While publishing: seconds the target has not read what waits for it,
    // once that is RelayStallWatch::kStallSeconds or more (the relay then
    // does not count as forwarding); null while it reads.
    std::optional<double> stalled_for() const;

    // Opens the connection, handshakes, connects and publishes. True when
    // publishing; false with the reason in last_connection_error(). Only
    // cancellation escapes.
    boost::asio::awaitable<bool> connect();
    // One media message each, written and drained; false when not connected
    // or on failure (a failed media send marks the relay disconnected).
    // Timestamps are rebased per track to the first one after each connect.
    boost::asio::awaitable<bool> send_video(SharedBytes data, std::int64_t timestamp);
    boost::asio::awaitable<bool> send_audio(SharedBytes data, std::int64_t timestamp);
    // Media messages in order, each as send_video or send_audio would send
    // it, written with one gathered write where the socket takes them and
    // drained once. Returns how many were sent: all, or 0 on a failure.
    boost::asio::awaitable<std::size_t> send_media(std::vector<RelayMedia> messages);
    // send_media without a wait, onto a connection that has written all it
    // was given: the messages are written at once as far as the socket takes
    // them, a rest by the transport's flusher (the next send_media waits for
    // it). nullopt, with nothing sent, when the connection still writes or is
    // not publishing: then send_media is the way.
    std::optional<std::size_t> send_media_now(std::vector<RelayMedia>& messages);
    // An AMF0 data message (onMetaData) with timestamp 0.
    boost::asio::awaitable<bool> send_metadata(SharedBytes data);
    // An AMF0 data message that travels with the media, rebased like the
    // audio; not counted as a frame, logged at debug only.
    boost::asio::awaitable<bool> send_data(SharedBytes data, std::int64_t timestamp);
    // FCUnpublish and deleteStream, a short pause, then close. Never fails.
    boost::asio::awaitable<void> disconnect();
    // Up to MAX_RECONNECT_ATTEMPTS connects after waits of 2, 4, 8, 16, 30 s
    // (reconnect_delay). False at once when a series is already running on
    // this relay.
    boost::asio::awaitable<bool> reconnect();

    // The record's fields (read by tests and the status report).
    const std::string server_url;
    const std::string broadcast_key;
    const std::uint32_t stream_id;
    wire::ConnectionStats stats;

    const std::string& _host() const { return target_.host; }
    std::int64_t _port() const { return target_.port; }
    const std::string& _app_name() const { return target_.app_name; }
    std::uint32_t _chunk_size() const { return chunk_size_; }
    std::uint32_t _read_chunk_size() const;
    int _txn_id() const { return txn_id_; }
    // The message stream id publish and media use: the one the server's
    // createStream result gave, else stream_id.
    std::uint32_t publish_stream_id() const { return publish_stream_id_; }
    std::optional<std::int64_t> _timestamp_base_video() const { return base_video_; }
    std::optional<std::int64_t> _timestamp_base_audio() const { return base_audio_; }

private:
    boost::asio::awaitable<bool> _do_handshake();
    boost::asio::awaitable<bool> _send_connect();
    boost::asio::awaitable<bool> _create_stream();
    boost::asio::awaitable<bool> _publish();
    boost::asio::awaitable<std::vector<Bytes>> _send_stream_command(Bytes body);
    boost::asio::awaitable<void> _send_control_message(std::uint8_t msg_type, Bytes body);
    boost::asio::awaitable<void> _write_command(Bytes body);
    boost::asio::awaitable<void> _send_message(std::uint8_t msg_type, std::uint32_t msg_stream_id, SharedBytes body,
                                               std::int64_t timestamp);
    // Queues one message of chunks without writing it yet.
    void queue_message(std::uint8_t msg_type, std::uint32_t msg_stream_id, SharedBytes body, std::int64_t timestamp);
    // Rebases the message's timestamp for its track and queues it.
    void queue_media(RelayMedia& message);
    // All of `messages` behind one cork; `kind` names the one being queued.
    void queue_corked(std::vector<RelayMedia>& messages, const char*& kind);
    struct SendFault {
        std::string text;  // empty: none
        bool connection = false;
    };
    // How many were sent: all, or 0 after a fault (logged, the relay disconnected).
    std::size_t finish_send(const std::vector<RelayMedia>& messages, const char* kind, const SendFault& fault);
    void count_sent(const RelayMedia& message);
    boost::asio::awaitable<void> send_closing_command(const char* name, wire::amf0::Value argument);
    boost::asio::awaitable<void> _send_fcunpublish();
    boost::asio::awaitable<void> _send_delete_stream();
    void close_connection();
    void mark_lost(const std::string& reason);
    // Watches, while publishing, whether the target reads.
    struct Progress;
    void watch_progress();
    // Samples the connection until it ends; holds what it reads, never the relay.
    static boost::asio::awaitable<void> sample_progress(std::shared_ptr<RelayConnection> conn,
                                                        std::shared_ptr<Progress> progress, const Clock& clock);
    // One look at the connection, by the watch or by a send.
    static void sample_once(RelayConnection& conn, Progress& progress, Clock::SteadyTime now);
    // A send's look, when the last one is a sample interval old.
    void sample_if_due();

    boost::asio::any_io_executor executor_;
    RelayOptions options_;
    const Clock& clock_;
    RelayTarget target_;
    std::shared_ptr<RelayConnection> conn_;
    // Of the connection that publishes; shared with its watching task.
    std::shared_ptr<Progress> progress_;
    // The TLS settings every rtmps:// connection of this relay reuses.
    std::shared_ptr<RelayTlsContext> tls_context_;

    std::atomic<bool> _connected{false};
    bool _running = false;
    bool _is_reconnecting = false;
    int _reconnect_attempts = 0;
    std::optional<std::string> _last_connection_error;
    std::optional<Clock::SteadyTime> next_attempt_at_;

    std::uint32_t chunk_size_ = 128;
    int txn_id_ = 0;
    std::uint32_t publish_stream_id_;
    std::optional<std::int64_t> base_video_;
    std::optional<std::int64_t> base_audio_;
    std::int64_t last_sent_video_ = 0;
    std::int64_t last_sent_audio_ = 0;
    std::int64_t last_sent_data_ = 0;
    bool disconnecting_ = false;
};

}  // namespace tarvolin::relay
