#include "rtmp_server/relay/relay_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#ifdef TARVOLIN_HAVE_TLS
#include <boost/asio/ssl/error.hpp>
#endif
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "rtmp_server/wire/byte_order.hpp"
#include "rtmp_server/relay/relay_replies.hpp"
#include "rtmp_server/wire/rtmp_constants.hpp"
#include "rtmp_server/wire/rtmp_control.hpp"
#include "rtmp_server/wire/wire_error.hpp"

namespace tarvolin::relay {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Bounds one read, not a message: the reader keeps partial chunks between reads.
constexpr std::size_t kReadBufferSize = 64 * 1024;
constexpr std::uint16_t kPingRequest = 6;
constexpr std::uint16_t kPingResponse = 7;

logging::Logger log() { return logging::get("rtmp_server"); }

// The control messages a target may send as often as it likes; logged once each.
enum ControlKind : std::size_t { kChunkSize, kWindowAck, kPeerBandwidth };
constexpr const char* kControlNames[] = {"server chunk size", "window ack size", "peer bandwidth"};

// A TLS peer that drops the connection without a closing notice shows up as stream_truncated;
// that, a reset and a broken pipe count as the server closing, not as an error.
bool is_end_of_stream(const error_code& ec) {
#ifdef TARVOLIN_HAVE_TLS
    if (ec == asio::ssl::error::stream_truncated) return true;
#endif
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

std::shared_ptr<RelayConnection> RelayConnection::create(asio::any_io_executor executor,
                                                         RelayTransport::Options transport_options,
                                                         Duration drain_timeout) {
    // Shared ownership from the start, because start_reading and read_messages_until call
    // shared_from_this().
    return std::shared_ptr<RelayConnection>(
        new RelayConnection(std::move(executor), std::move(transport_options), drain_timeout));
}

RelayConnection::RelayConnection(asio::any_io_executor executor, RelayTransport::Options options, Duration drain_timeout)
    : executor_(executor),
      transport_(RelayTransport::create(executor, std::move(options))),
      drain_timeout_(drain_timeout),
      controls_(kControlNames) {}

RelayConnection::~RelayConnection() = default;

void RelayConnection::start_reading() {
    // The loop owns a reference, so the connection lives until reading ends; close() is the way to
    // end it while the server stays silent.
    asio::co_spawn(executor_, [self = shared_from_this()]() { return self->read_loop(); }, asio::detached);
}

void RelayConnection::set_publishing(LostHandler on_lost) {
    publishing_ = true;
    // Setup replies nobody took are discarded, since from here on commands are inspected on
    // arrival instead of queued.
    commands_.clear();
    on_lost_ = std::move(on_lost);
}

void RelayConnection::log_repeats() {
    if (std::exchange(repeats_logged_, true)) return;
    if (const std::string repeats = controls_.repeats(); !repeats.empty()) {
        log()->info("Forwarder: repeated control messages not logged again: {}", repeats);
    }
}

void RelayConnection::close() {
    log_repeats();
    closed_by_us_ = true;
    transport_->close();
    notify();
}

void RelayConnection::notify() {
    // Cancelling carries no message: a woken waiter looks at the queue, the read end and the
    // deadline again.
    for (auto* timer : waiters_) timer->cancel();
}

void RelayConnection::queue(const wire::OutgoingHeader& header, SharedBytes body, std::uint32_t chunk_size) {
    transport_->write(OutgoingMessage(header, std::move(body), chunk_size));
}

asio::awaitable<void> RelayConnection::drain() { return transport_->drain(drain_timeout_); }

asio::awaitable<void> RelayConnection::read_loop() {
    auto keep = shared_from_this();
    Bytes buffer(kReadBufferSize);
    try {
        for (;;) {
            const std::size_t n = co_await transport_->read_some(buffer);
            reader_.feed(ByteView(buffer.data(), n), [this](RelayChunkReader::Message&& m) { handle(std::move(m)); });
            notify();
            if (answers_pending_) {
                answers_pending_ = false;
                co_await transport_->drain(drain_timeout_);
            }
        }
    } catch (const boost::system::system_error& e) {
        if (is_end_of_stream(e.code())) {
            finish_reading(ReadEnd::closed_by_server, "Connection closed by server");
        } else {
            finish_reading(ReadEnd::error, "Connection error: " + e.code().message());
        }
    } catch (const wire::WireError& e) {
        finish_reading(ReadEnd::framing, std::string("Protocol error: ") + e.what());
    }
}

void RelayConnection::finish_reading(ReadEnd kind, const std::string& reason) {
    read_end_ = reason;
    read_end_kind_ = kind;
    log_repeats();
    notify();
    if (closed_by_us_ || !publishing_) return;
    if (auto handler = std::exchange(on_lost_, nullptr)) handler(reason);
}

void RelayConnection::queue_control(std::uint8_t type, Bytes body) {
    queue({.csid = 2, .type = type, .stream_id = 0}, share_bytes(std::move(body)), wire::kUnsplit);
}

void RelayConnection::answer_control(std::uint8_t type, Bytes body) {
    queue_control(type, std::move(body));
    answers_pending_ = true;
}

void RelayConnection::handle(RelayChunkReader::Message&& message) {
    switch (message.type) {
        case wire::RtmpConstants::MSG_SET_CHUNK_SIZE: {
            const auto change = wire::received_chunk_size(message.body, reader_.chunk_size(),
                                                          wire::ChunkReadPolicy::for_side(wire::Side::relay));
            if (change.applied) {
                reader_.set_chunk_size(change.size);
                if (controls_.first(kChunkSize)) log()->info("Forwarder: server chunk size set to {}", change.size);
            }
            break;
        }
        case wire::RtmpConstants::MSG_WINDOW_ACK_SIZE:
        case wire::RtmpConstants::MSG_SET_PEER_BW: {
            const auto value = wire::read_u32_body(message.body, false);
            if (!value) break;
            if (message.type == wire::RtmpConstants::MSG_WINDOW_ACK_SIZE) {
                if (controls_.first(kWindowAck)) log()->info("Forwarder: window ack size {}", *value);
            } else {
                if (controls_.first(kPeerBandwidth)) log()->info("Forwarder: peer bandwidth {}", *value);
            }
            answer_control(wire::RtmpConstants::MSG_WINDOW_ACK_SIZE, wire::window_ack_size_body(*value));
            break;
        }
        case wire::RtmpConstants::MSG_USER_CONTROL: {
            const Bytes& b = message.body;
            if (b.size() >= 6 && wire::get_be16(b.data()) == kPingRequest) {
                const std::uint32_t stamp = wire::get_be32(b.data() + 2);
                answer_control(wire::RtmpConstants::MSG_USER_CONTROL, wire::user_control_body(kPingResponse, stamp));
            }
            break;
        }
        case wire::RtmpConstants::MSG_COMMAND_AMF0:
            handle_command(std::move(message.body));
            break;
        default:
            break;
    }
}

void RelayConnection::handle_command(Bytes&& body) {
    const auto name = relay_command_name(body);
    if (name) log()->info("Forwarder received command: {}", text::escape_for_log(*name));
    if (!publishing_) {
        if (commands_.size() < kMaxQueuedCommands) {
            commands_.push_back(std::move(body));
        } else {
            log()->debug("Forwarder: reply queue full, command dropped");
        }
        return;
    }
    if (name != "onStatus") return;
    const RelayReply reply = parse_relay_reply(body);
    if (reply.level != "error") return;
    if (auto handler = std::exchange(on_lost_, nullptr)) handler("Server error: " + refusal_reason(reply));
}

asio::awaitable<std::vector<Bytes>> RelayConnection::read_messages_until(
    double timeout, const std::function<bool(const Bytes& body)>& stop) {
    std::vector<Bytes> taken;
    if (!(timeout > 0)) co_return taken;
    auto keep = shared_from_this();
    const auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(timeout));
    bool extended = false;
    asio::steady_timer timer(executor_);
    waiters_.push_back(&timer);
    struct Unlist {
        std::vector<asio::steady_timer*>& list;
        asio::steady_timer* timer;
        ~Unlist() { std::erase(list, timer); }
    } unlist{waiters_, &timer};

    auto cancel_state = co_await asio::this_coro::cancellation_state;
    for (;;) {
        if (cancel_state.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        while (!commands_.empty()) {
            taken.push_back(std::move(commands_.front()));
            commands_.pop_front();
            if (stop(taken.back())) co_return taken;
        }
        if (read_end_) {
            if (read_end_kind_ == ReadEnd::framing) throw wire::WireError(*read_end_);
            if (!read_end_logged_) {
                read_end_logged_ = true;
                if (read_end_kind_ == ReadEnd::closed_by_server) {
                    log()->info("Connection closed while reading: {}", *read_end_);
                } else {
                    log()->debug("Read error: {}", *read_end_);
                }
            }
            co_return taken;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            if (reader_.mid_chunk()) {
                // The server is inside a chunk: give it a bounded time to finish,
                // never resume reading out of step.
                if (extended) throw wire::WireError("timed out in the middle of a chunk");
                extended = true;
                deadline = now + kChunkCompletionLimit;
            } else {
                log()->info("Timeout reading messages, got {} so far", taken.size());
                co_return taken;
            }
        }
        if (extended && !reader_.mid_chunk()) {
            log()->info("Timeout reading messages, got {} so far", taken.size());
            co_return taken;
        }
        timer.expires_at(deadline);
        error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace tarvolin::relay
