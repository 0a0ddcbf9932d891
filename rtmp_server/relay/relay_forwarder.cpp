#include "rtmp_server/relay/relay_forwarder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "rtmp_server/relay/relay_connection.hpp"
#include "rtmp_server/relay/relay_progress.hpp"
#include "rtmp_server/relay/relay_replies.hpp"
#include "rtmp_server/wire/rtmp_control.hpp"
#include "rtmp_server/wire/rtmp_handshake.hpp"

namespace tarvolin::relay {

namespace asio = boost::asio;
using boost::system::system_error;

namespace {

constexpr std::uint64_t kVideoLogInterval = 100;
// Chunk streams by purpose: session commands use 3 and audio uses 5. Video shares 4 with metadata
// and the publish command, because _queue_message() picks by message type alone.
constexpr std::uint32_t kCommandStream = 3;
constexpr std::uint32_t kPublishStream = 4;
constexpr std::uint32_t kAudioStream = 5;

logging::Logger log() { return logging::get("rtmp_server"); }

// Negative settings become zero, so -1 means no waiting time rather than a deadline in the past.
RelayTransport::Duration seconds(double s) {
    return std::chrono::duration_cast<RelayTransport::Duration>(std::chrono::duration<double>(std::max(s, 0.0)));
}

// A step the server refused (the reason is the server's own description).
class RelayRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text a failure leaves in last_connection_error.
std::string error_text(const std::exception& e) {
    // what() of a system_error also carries category and code details; the plain message alone is
    // kept for the log and the stored error.
    if (const auto* se = dynamic_cast<const system_error*>(&e)) return se->code().message();
    return e.what();
}

// Lowers a busy flag however the operation that raised it ends.
struct ClearOnExit {
    bool& flag;
    ~ClearOnExit() { flag = false; }
};

// The coroutines here take their cancellation state at the start and ask it in their catch blocks.
// That tells a cancelled task, whose exception must travel on to the caller, from an ordinary
// failure that becomes a false or zero result.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Stop condition for reply waits. A body whose name cannot be read does not end the wait, though
// it is still among the bodies returned.
bool is_decisive_body(const Bytes& body) {
    const auto name = relay_command_name(body);
    return name && is_decisive_reply(*name);
}

Bytes command_body(std::string_view name, double txn) {
    Bytes body;
    wire::amf0::append_string(body, name);
    wire::amf0::append_number(body, txn);
    wire::amf0::append_null(body);
    return body;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// server_url must therefore be declared before target_, and options_ before clock_, since the
// later ones read the earlier ones instead of the moved-from parameters.
RelayForwarder::RelayForwarder(asio::any_io_executor executor, std::string url, std::string key, std::uint32_t sid,
                               RelayOptions options)
    : server_url(std::move(url)),
      broadcast_key(std::move(key)),
      stream_id(sid),
      executor_(std::move(executor)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : system_clock()),
      target_(parse_relay_url(server_url)),
      publish_stream_id_(sid) {}

RelayForwarder::~RelayForwarder() { close_connection(); }

std::uint32_t RelayForwarder::_read_chunk_size() const {
    return conn_ ? conn_->read_chunk_size() : wire::kInitialChunkSize;
}

struct RelayForwarder::Progress {
    RelayStallWatch watch;
    Clock::SteadyTime last_sample{};
    bool sampled_by_send = false;  // the sends take the samples while they flow
    asio::steady_timer* watch_timer = nullptr;  // the watch's wait, cut short for a give-up
    int drains_waiting = 0;
    std::uint64_t drains_done = 0;  // progress where the platform tells no acknowledgements
    bool ended = false;             // the connection no longer publishes
    // A stall this long gives the connection up: what waits is lost.
    double give_up_after = 10.0;
    std::function<void(double stalled)> give_up;  // the relay's, cleared when it lets go
    bool gave_up = false;
};

namespace {

// Fine enough to name a stall within 5.5 s and give it up within 10.5 s.
constexpr std::chrono::milliseconds kProgressSampleInterval{500};
// While sends flow they take the samples on the loop's own wakes; the watch
// then looks in this seldom, to take over once they stop.
constexpr std::chrono::milliseconds kFlowingRecheckInterval{2000};

}  // namespace

std::optional<double> RelayForwarder::stalled_for() const {
    if (!_connected || !progress_) return std::nullopt;
    return progress_->watch.stalled_for(clock_.steady_now());
}

void RelayForwarder::watch_progress() {
    if (progress_) progress_->ended = true;
    progress_ = std::make_shared<Progress>();
    // Never before the drain's own deadline would have ended it.
    progress_->give_up_after = std::max(options_.timeouts.drain, RelayStallWatch::kStallSeconds);
    progress_->give_up = [this](double stalled) {
        progress_->gave_up = true;
        mark_lost(stall_text(stalled));
        close_connection();
    };
    asio::co_spawn(executor_, sample_progress(conn_, progress_, clock_), asio::detached);
}

asio::awaitable<void> RelayForwarder::sample_progress(std::shared_ptr<RelayConnection> conn,
                                                     std::shared_ptr<Progress> progress, const Clock& clock) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    progress->watch_timer = &timer;
    struct Unlist {
        Progress& progress;
        ~Unlist() { progress.watch_timer = nullptr; }
    } unlist{*progress};
    while (!progress->ended && !conn->is_closing() && !conn->read_ended()) {
        timer.expires_after(progress->sampled_by_send ? kFlowingRecheckInterval : kProgressSampleInterval);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (progress->ended || conn->is_closing()) break;
        const Clock::SteadyTime now = clock.steady_now();
        if (now - progress->last_sample >= kProgressSampleInterval) {
            sample_once(*conn, *progress, now);
            progress->sampled_by_send = false;
        }
        const std::optional<double> stalled = progress->watch.stalled_for(now);
        if (stalled && *stalled >= progress->give_up_after && progress->give_up) {
            std::exchange(progress->give_up, nullptr)(*stalled);
            break;
        }
    }
}

void RelayForwarder::sample_once(RelayConnection& conn, Progress& progress, Clock::SteadyTime now) {
    RelayTransport& transport = conn.transport();
    const std::optional<TcpSendProgress> tcp = tcp_send_progress(transport.native_socket());
    const bool waiting = progress.drains_waiting > 0 || transport.has_queued() || (tcp && tcp->outstanding > 0);
    progress.watch.sample(now, waiting, tcp ? tcp->acknowledged : progress.drains_done,
                          tcp ? std::optional<std::uint64_t>(tcp->delivered) : std::nullopt);
    progress.last_sample = now;
}

void RelayForwarder::sample_if_due() {
    if (!progress_ || progress_->ended || !conn_ || conn_->is_closing()) return;
    const Clock::SteadyTime now = clock_.steady_now();
    if (now - progress_->last_sample < kProgressSampleInterval) return;
    sample_once(*conn_, *progress_, now);
    progress_->sampled_by_send = true;
    // Sends that still complete while the target does not read (its kernel
    // buffers them): the watch gives the connection up now, not at its next look.
    const std::optional<double> stalled = progress_->watch.stalled_for(now);
    if (stalled && *stalled >= progress_->give_up_after && progress_->watch_timer) progress_->watch_timer->cancel();
}

void RelayForwarder::close_connection() {
    if (progress_) {
        progress_->ended = true;
        progress_->give_up = nullptr;
    }
    if (!conn_) return;
    conn_->detach();
    conn_->close();
}

// Ignored when already disconnected, so a reason stored by a failed send is not replaced by the
// reader noticing the same loss later.
void RelayForwarder::mark_lost(const std::string& reason) {
    if (!_connected) return;
    _connected = false;
    _last_connection_error = reason;
    log()->warn("Forwarder: lost connection to target: {}", reason);
}

// ---- writers ---------------------------------------------------------------

asio::awaitable<void> RelayForwarder::_send_control_message(std::uint8_t msg_type, Bytes body) {
    conn_->queue_control(msg_type, std::move(body));
    co_await conn_->drain();
}

// Sends a command on message stream 0, which belongs to the session and not to a published stream.
// The publish command goes through _send_message() instead. conn_ must be set.
asio::awaitable<void> RelayForwarder::_write_command(Bytes body) {
    conn_->queue({.csid = kCommandStream, .type = MSG_COMMAND_AMF0, .stream_id = 0}, share_bytes(std::move(body)),
                 chunk_size_);
    co_await conn_->drain();
}

void RelayForwarder::queue_message(std::uint8_t msg_type, std::uint32_t msg_stream_id, SharedBytes body,
                                    std::int64_t timestamp) {
    const std::uint32_t csid = msg_type == MSG_AUDIO ? kAudioStream : kPublishStream;
    conn_->queue({.csid = csid, .type = msg_type, .stream_id = msg_stream_id, .timestamp = timestamp}, std::move(body),
                 chunk_size_);
}

asio::awaitable<void> RelayForwarder::_send_message(std::uint8_t msg_type, std::uint32_t msg_stream_id,
                                                   SharedBytes body, std::int64_t timestamp) {
    queue_message(msg_type, msg_stream_id, std::move(body), timestamp);
    co_await conn_->drain();
}

// ---- connect ---------------------------------------------------------------

asio::awaitable<bool> RelayForwarder::connect() {
    const auto cancel_state = co_await asio::this_coro::cancellation_state;
    log()->info("Connecting to {}:{}", text::redact_host(target_.host), target_.port);
    std::string failure;
    try {
        // A connection still open here is replaced: it no longer publishes.
        close_connection();
        _connected = false;
        if (target_.tls && !tls_context_) tls_context_ = RelayTransport::make_tls_context();
        conn_ = RelayConnection::create(
            executor_, {.tls = target_.tls, .ca_file = options_.ca_file, .tls_context = tls_context_},
            seconds(options_.timeouts.drain));
        publish_stream_id_ = stream_id;
        if (target_.port < 0 || target_.port > 65535) throw std::out_of_range("port must be 0-65535");
        co_await conn_->transport().open(target_.host, static_cast<std::uint16_t>(target_.port),
                                         seconds(options_.timeouts.tcp_connect));
        if (!co_await _do_handshake()) {
            log()->error("Handshake failed");
            _last_connection_error = "Handshake failed";
            close_connection();
            co_return false;
        }
        conn_->start_reading();
        if (!co_await _send_connect()) {
            log()->error("Connect command failed");
            _last_connection_error = "Connect command failed";
            close_connection();
            co_return false;
        }
        co_await _create_stream();
        co_await _publish();

        _connected = true;
        _running = true;
        stats.start_time = clock_.wall_seconds();
        stats.is_connected = true;
        _reconnect_attempts = 0;
        _last_connection_error.reset();
        base_video_.reset();
        base_audio_.reset();
        last_sent_video_ = 0;
        last_sent_audio_ = 0;
        last_sent_data_ = 0;
        conn_->set_publishing([this](const std::string& reason) { mark_lost(reason); });
        watch_progress();
        log()->info("Connected to Twitch: {}", text::redact_url(server_url));
        co_return true;
    } catch (const std::exception& e) {
        if (cancelled(cancel_state)) throw;
        failure = error_text(e);
    }
    log()->error("Failed to connect: {}", failure);
    _last_connection_error = failure;
    close_connection();
    co_return false;
}

asio::awaitable<bool> RelayForwarder::_do_handshake() {
    const auto cancel_state = co_await asio::this_coro::cancellation_state;
    const auto limit = seconds(options_.timeouts.handshake_read);
    try {
        auto& transport = conn_->transport();
        transport.write(OutgoingMessage(share_bytes(
            wire::make_c0_c1(wire::handshake_time(clock_.wall_seconds()), wire::random_handshake_block()))));
        co_await conn_->drain();
        Byte s0[1];
        co_await transport.read_exact(s0, limit);
        Bytes s1(RTMP_HANDSHAKE_SIZE);
        co_await transport.read_exact(s1, limit);
        transport.write(OutgoingMessage(share_bytes(wire::make_c2(s1, wire::handshake_time(clock_.wall_seconds())))));
        co_await conn_->drain();
        Bytes s2(RTMP_HANDSHAKE_SIZE);
        co_await transport.read_exact(s2, limit);
    } catch (const system_error& e) {
        if (cancelled(cancel_state)) throw;
        if (e.code() == asio::error::timed_out) {
            log()->error("Handshake timeout");
        } else {
            log()->error("Handshake error: {}", e.code().message());
        }
        co_return false;
    } catch (const std::exception& e) {
        if (cancelled(cancel_state)) throw;
        log()->error("Handshake error: {}", e.what());
        co_return false;
    }
    log()->info("Forwarder handshake complete");
    co_return true;
}

asio::awaitable<bool> RelayForwarder::_send_connect() {
    txn_id_ = 1;
    chunk_size_ = RTMP_CHUNK_SIZE;
    co_await _send_control_message(MSG_SET_CHUNK_SIZE, wire::set_chunk_size_body(chunk_size_));

    const std::string scheme = target_.tls ? "rtmps://" : "rtmp://";
    Bytes body;
    wire::amf0::append_string(body, "connect");
    wire::amf0::append_number(body, txn_id_);
    wire::amf0::append_object(body, wire::amf0::Object{
                                   {"app", target_.app_name},
                                   {"type", "nonprivate"},
                                   {"flashVer", "FMLE/3.0 (compatible; FMSc/1.0)"},
                                   {"swfUrl", scheme + target_.host + "/" + target_.app_name},
                                   {"tcUrl", server_url},
                                   {"fpad", false},
                                   {"capabilities", 239.0},
                                   {"audioCodecs", 3575.0},
                                   {"videoCodecs", 252.0},
                                   {"videoFunction", 1.0},
                                   {"objectEncoding", 0.0},
                               });
    co_await _write_command(std::move(body));

    const auto messages = co_await conn_->read_messages_until(options_.timeouts.connect_reply, is_decisive_body);
    log()->info("Forwarder: connect response received ({} messages)", messages.size());
    for (const auto& m : messages) {
        const auto name = relay_command_name(m);
        if (name == "_result") co_return true;
        if (name == "_error") {
            log()->error("Connect failed: server returned _error");
            co_return false;
        }
    }
    co_return !messages.empty();
}

asio::awaitable<bool> RelayForwarder::_create_stream() {
    for (const auto& [name, txn] : {std::pair{"releaseStream", 2}, std::pair{"FCPublish", 3}}) {
        txn_id_ = txn;
        Bytes body = command_body(name, txn_id_);
        wire::amf0::append_string(body, broadcast_key);
        co_await _write_command(std::move(body));
    }
    txn_id_ = 4;
    const double create_txn = txn_id_;
    co_await _write_command(command_body("createStream", txn_id_));

    // Waits for the answer to createStream itself: it names the message
    // stream to publish on.
    auto answers_create = [create_txn](const Bytes& body) {
        const RelayReply reply = parse_relay_reply(body);
        return (reply.name == "_result" || reply.name == "_error") && reply.transaction_id == create_txn;
    };
    const auto replies = co_await conn_->read_messages_until(options_.timeouts.create_stream_reply, answers_create);
    log()->info("Forwarder: createStream response received ({} messages)", replies.size());
    for (const auto& body : replies) {
        if (!answers_create(body)) continue;
        const RelayReply reply = parse_relay_reply(body);
        if (reply.name == "_error") throw RelayRefused(refusal_reason(reply));
        if (reply.number && *reply.number >= 1 && *reply.number <= 0xFFFFFFFF &&
            std::floor(*reply.number) == *reply.number) {
            publish_stream_id_ = static_cast<std::uint32_t>(*reply.number);
        }
    }
    co_return true;
}

asio::awaitable<std::vector<Bytes>> RelayForwarder::_send_stream_command(Bytes body) {
    // Sent on the message stream createStream named, so _create_stream() must have run before.
    co_await _send_message(MSG_COMMAND_AMF0, publish_stream_id_, share_bytes(std::move(body)), 0);
    auto replies = co_await conn_->read_messages_until(options_.timeouts.publish_first_reply, is_decisive_body);
    log()->info("Forwarder: publish response received ({} messages)", replies.size());
    co_return replies;
}

namespace {

// True once the server said publishing started; throws when it refused.
bool publish_started(const std::vector<Bytes>& replies) {
    bool started = false;
    for (const auto& body : replies) {
        const RelayReply reply = parse_relay_reply(body);
        const bool refused = (reply.name == "onStatus" && reply.level == "error") ||
                             (reply.name == "_error" && reply.transaction_id == 0.0);
        if (refused) throw RelayRefused(publish_refused_text(reply));
        if (reply.name == "onStatus" && reply.code == "NetStream.Publish.Start") started = true;
    }
    return started;
}

}  // namespace

asio::awaitable<bool> RelayForwarder::_publish() {
    Bytes body = command_body("publish", 0);
    wire::amf0::append_string(body, broadcast_key);
    wire::amf0::append_string(body, "live");
    bool started = publish_started(co_await _send_stream_command(std::move(body)));
    if (!started) {
        const auto replies = co_await conn_->read_messages_until(options_.timeouts.publish_reply, is_decisive_body);
        log()->info("Forwarder: publish response received ({} messages)", replies.size());
        started = publish_started(replies);
    }
    if (started) {
        // nginx's "deny publish" says Publish.Start and hangs up at once:
        // the start holds only if the connection outlives a moment.
        publish_started(co_await conn_->read_messages_until(options_.timeouts.publish_confirm, is_decisive_body));
    }
    // A target that keeps the connection without a word counts as
    // publishing; one that hung up refused.
    if (conn_->read_ended()) throw RelayRefused(publish_closed_text());
    co_return true;
}

// ---- media and data --------------------------------------------------------

asio::awaitable<bool> RelayForwarder::send_video(SharedBytes data, std::int64_t timestamp) {
    std::vector<RelayMedia> one;
    one.push_back({.medium = Medium::video, .data = std::move(data), .timestamp = timestamp});
    co_return co_await send_media(std::move(one)) == 1;
}

asio::awaitable<bool> RelayForwarder::send_audio(SharedBytes data, std::int64_t timestamp) {
    std::vector<RelayMedia> one;
    one.push_back({.medium = Medium::audio, .data = std::move(data), .timestamp = timestamp});
    co_return co_await send_media(std::move(one)) == 1;
}

asio::awaitable<bool> RelayForwarder::send_data(SharedBytes data, std::int64_t timestamp) {
    std::vector<RelayMedia> one;
    one.push_back({.medium = Medium::data, .data = std::move(data), .timestamp = timestamp});
    co_return co_await send_media(std::move(one)) == 1;
}

namespace {

// Writes what was queued meanwhile on leaving the scope, however it is left.
class CorkedWrites {
public:
    explicit CorkedWrites(RelayTransport& transport) : transport_(transport) { transport_.cork(); }
    ~CorkedWrites() { transport_.uncork(); }
    CorkedWrites(const CorkedWrites&) = delete;
    CorkedWrites& operator=(const CorkedWrites&) = delete;

private:
    RelayTransport& transport_;
};

}  // namespace

asio::awaitable<std::size_t> RelayForwarder::send_media(std::vector<RelayMedia> messages) {
    if (!_connected || messages.empty()) co_return 0;
    const auto cancel_state = co_await asio::this_coro::cancellation_state;
    const char* kind = medium_name(messages.front().medium);
    if (!conn_ || conn_->is_closing()) {
        log()->warn("Twitch connection closed unexpectedly during {} send", kind);
        _connected = false;
        _last_connection_error = "Connection closed unexpectedly";
        co_return 0;
    }
    SendFault fault;
    try {
        queue_corked(messages, kind);
        // Seen by the progress watch while it waits.
        const std::shared_ptr<Progress> progress = progress_;
        struct Waiting {
            Progress* progress;
            explicit Waiting(Progress* p) : progress(p) {
                if (progress) ++progress->drains_waiting;
            }
            ~Waiting() {
                if (progress) --progress->drains_waiting;
            }
        } waiting(progress.get());
        co_await conn_->drain();
        if (progress) ++progress->drains_done;
        sample_if_due();
    } catch (const system_error& e) {
        if (cancelled(cancel_state)) throw;
        fault = {e.code().message(), true};
    } catch (const std::exception& e) {
        if (cancelled(cancel_state)) throw;
        fault = {e.what(), false};
    }
    co_return finish_send(messages, kind, fault);
}

std::optional<std::size_t> RelayForwarder::send_media_now(std::vector<RelayMedia>& messages) {
    if (!_connected || messages.empty() || !conn_ || conn_->is_closing() || conn_->transport().has_queued()) {
        return std::nullopt;
    }
    const char* kind = medium_name(messages.front().medium);
    SendFault fault;
    try {
        queue_corked(messages, kind);
        // All taken at once is progress, as a drain that ended would be.
        if (progress_ && !conn_->transport().has_queued()) ++progress_->drains_done;
        sample_if_due();
    } catch (const system_error& e) {
        fault = {e.code().message(), true};
    } catch (const std::exception& e) {
        fault = {e.what(), false};
    }
    return finish_send(messages, kind, fault);
}

void RelayForwarder::queue_corked(std::vector<RelayMedia>& messages, const char*& kind) {
    CorkedWrites corked(conn_->transport());
    for (RelayMedia& message : messages) {
        kind = medium_name(message.medium);
        queue_media(message);
    }
}

std::size_t RelayForwarder::finish_send(const std::vector<RelayMedia>& messages, const char* kind,
                                        const SendFault& fault) {
    if (!fault.text.empty() || fault.connection) {
        if (_connected) {
            if (fault.connection) {
                log()->warn("Connection error sending {}: {}", kind, fault.text);
            } else {
                log()->error("Unexpected error sending {}: {}", kind, fault.text);
            }
        }
        _connected = false;
        // A relay that gave a stalled target up keeps saying why.
        if (!progress_ || !progress_->gave_up) {
            _last_connection_error = (fault.connection ? "Connection error: " : "Unexpected error: ") + fault.text;
        }
        return 0;
    }
    for (const RelayMedia& message : messages) count_sent(message);
    return messages.size();
}

void RelayForwarder::queue_media(RelayMedia& message) {
    if (!message.data) message.data = share_bytes({});
    if (message.medium == Medium::data) {
        // On the audio's base (the video's before any audio), never backwards;
        // a data message sets no base of its own.
        const std::int64_t base = base_audio_.value_or(base_video_.value_or(0));
        message.timestamp = std::max(message.timestamp - base, last_sent_data_);
        last_sent_data_ = message.timestamp;
        queue_message(MSG_DATA_AMF0, publish_stream_id_, message.data, message.timestamp);
        return;
    }
    const bool video = message.medium == Medium::video;
    auto& base = video ? base_video_ : base_audio_;
    auto& last_sent = video ? last_sent_video_ : last_sent_audio_;
    if (!base) {
        base = message.timestamp;
        log()->info("{} timestamp base set to {}", video ? "Video" : "Audio", message.timestamp);
    }
    // On the wire a track's time never goes below zero or backwards.
    message.timestamp = std::max(message.timestamp - *base, last_sent);
    // Set before the wait: a send started meanwhile must not go back in time.
    last_sent = message.timestamp;
    queue_message(video ? MSG_VIDEO : MSG_AUDIO, publish_stream_id_, message.data, message.timestamp);
}

void RelayForwarder::count_sent(const RelayMedia& message) {
    if (message.medium == Medium::data) {
        // Not a frame: packets_sent is compared with the frames the buffer sent.
        stats.bytes_sent += message.data->size();
        log()->debug("Sent data message ({} bytes, ts={})", message.data->size(), message.timestamp);
        return;
    }
    ++stats.packets_sent;
    stats.bytes_sent += message.data->size();
    if (message.medium == Medium::video) {
        if (++stats.video_frames % kVideoLogInterval == 0) {
            log()->info("[Forwarder] Sent {} video frames, {} audio frames to Twitch (ts={})", stats.video_frames,
                        stats.audio_frames, message.timestamp);
        }
    } else if (++stats.audio_frames % AUDIO_LOG_INTERVAL == 0) {
        log()->info("[Forwarder] Sent {} audio frames to Twitch (ts={})", stats.audio_frames, message.timestamp);
    }
}

// Metadata always carries time 0 and stays outside the tracks' time bases and the statistics. A
// failure is reported by the result alone; _connected is left unchanged.
asio::awaitable<bool> RelayForwarder::send_metadata(SharedBytes data) {
    if (!_connected) {
        log()->warn("Cannot send metadata: not connected to Twitch");
        co_return false;
    }
    const auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (!data) data = share_bytes({});
    std::string failure;
    try {
        log()->info("Sending metadata to Twitch ({} bytes)", data->size());
        co_await _send_message(MSG_DATA_AMF0, publish_stream_id_, std::move(data), 0);
        log()->info("Metadata sent successfully");
        co_return true;
    } catch (const std::exception& e) {
        if (cancelled(cancel_state)) throw;
        failure = error_text(e);
    }
    log()->error("Error sending metadata: {}", failure);
    co_return false;
}

// ---- disconnect and reconnect ---------------------------------------------

// A failure is only noted: the connection is closed right after anyway.
asio::awaitable<void> RelayForwarder::send_closing_command(const char* name, wire::amf0::Value argument) {
    const auto cancel_state = co_await asio::this_coro::cancellation_state;
    std::string failure;
    try {
        Bytes body = command_body(name, 0);
        wire::amf0::append_value(body, argument);
        co_await _write_command(std::move(body));
        log()->debug("Sent {}", name);
        co_return;
    } catch (const std::exception& e) {
        if (cancelled(cancel_state)) throw;
        failure = error_text(e);
    }
    log()->debug("Error sending {}: {}", name, failure);
}

asio::awaitable<void> RelayForwarder::_send_fcunpublish() {
    wire::amf0::Value key(broadcast_key);
    co_await send_closing_command("FCUnpublish", std::move(key));
}

asio::awaitable<void> RelayForwarder::_send_delete_stream() {
    wire::amf0::Value stream_id(publish_stream_id_);
    co_await send_closing_command("deleteStream", std::move(stream_id));
}

asio::awaitable<void> RelayForwarder::disconnect() {
    const auto mark_disconnected = [this] {
        _running = false;
        _connected = false;
        stats.is_connected = false;
    };
    // One graceful ending per connection, however many ask for it.
    if (disconnecting_) co_return;
    if (!conn_ || !_connected) {
        mark_disconnected();
        co_return;
    }
    disconnecting_ = true;
    const ClearOnExit clear_flag{disconnecting_};
    const auto cancel_state = co_await asio::this_coro::cancellation_state;
    std::string failure;
    try {
        co_await _send_fcunpublish();
        co_await _send_delete_stream();
        asio::steady_timer pause(executor_);
        pause.expires_after(seconds(options_.timeouts.disconnect_pause));
        co_await pause.async_wait(asio::use_awaitable);
    } catch (const std::exception& e) {
        if (cancelled(cancel_state)) throw;
        failure = error_text(e);
    }
    if (!failure.empty()) log()->debug("Error during graceful disconnect: {}", failure);
    mark_disconnected();
    close_connection();
    log()->info("Disconnected from Twitch (graceful)");
}

asio::awaitable<bool> RelayForwarder::reconnect() {
    if (_is_reconnecting) {
        log()->debug("Reconnection already in progress, skipping");
        co_return false;
    }
    _is_reconnecting = true;
    const ClearOnExit clear_flag{_is_reconnecting};

    close_connection();
    _connected = false;
    _running = false;
    while (_reconnect_attempts < MAX_RECONNECT_ATTEMPTS) {
        const int attempt = ++_reconnect_attempts;
        const double delay = reconnect_delay(attempt);
        log()->info("Reconnection attempt {}/{} to Twitch in {:.1f}s...", attempt, MAX_RECONNECT_ATTEMPTS, delay);
        next_attempt_at_ = clock_.steady_now() + std::chrono::duration_cast<Clock::SteadyTime::duration>(
                                                     std::chrono::duration<double>(delay));
        struct ClearDue {
            std::optional<Clock::SteadyTime>& due;
            ~ClearDue() { due.reset(); }
        } clear_due{next_attempt_at_};
        co_await backoff_sleep(options_.sleep, executor_, delay);
        if (co_await connect()) {
            log()->info("Reconnection successful after {} attempts", attempt);
            co_return true;
        }
        log()->warn("Reconnection attempt {} failed: {}", attempt, _last_connection_error.value_or("None"));
    }
    log()->error("Failed to reconnect to Twitch after {} attempts", MAX_RECONNECT_ATTEMPTS);
    co_return false;
}

}  // namespace tarvolin::relay
