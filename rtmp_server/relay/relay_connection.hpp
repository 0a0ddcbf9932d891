#pragma once
// One connection of a relay to its target: the transport, the reader that
// keeps reading what the server sends for as long as the connection lives
// (answering window, bandwidth and ping messages, collecting command replies
// while the relay connects, noticing a lost target while it publishes) and
// the message writer. Lives on the relay's event loop; owned jointly by the
// relay and its reading task, and owns the transport and the chunk reader.
// Throws what the transport and the reader throw (see each method); the
// reading task itself ends quietly and reports a loss through LostHandler.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/bytes.hpp"
#include "common/repeat_log.hpp"
#include "rtmp_server/relay/relay_chunk_reader.hpp"
#include "rtmp_server/relay/relay_transport.hpp"
#include "rtmp_server/wire/rtmp_framer.hpp"

namespace tarvolin::relay {

class RelayConnection : public std::enable_shared_from_this<RelayConnection> {
public:
    using Duration = RelayTransport::Duration;
    // Commands kept for the reply waits at most; later ones are dropped.
    static constexpr std::size_t kMaxQueuedCommands = 64;
    // How long a chunk already begun may take to complete after a wait's deadline.
    static constexpr std::chrono::seconds kChunkCompletionLimit{5};

    // Called once when the target is lost while publishing, with the reason.
    using LostHandler = std::function<void(const std::string& reason)>;

    static std::shared_ptr<RelayConnection> create(boost::asio::any_io_executor executor,
                                                   RelayTransport::Options transport_options, Duration drain_timeout);
    ~RelayConnection();

    RelayTransport& transport() { return *transport_; }

    // Starts the reading task (after the handshake).
    void start_reading();
    // From now on commands are inspected for error statuses instead of kept.
    void set_publishing(LostHandler on_lost);
    // Forgets the relay's handler (the relay is going away).
    void detach() { on_lost_ = nullptr; }

    // Waits up to `timeout` seconds for commands; ends early once `stop`
    // answers true for one. Returns the command bodies taken, in order.
    // Throws when the stream broke off in the middle of a chunk or framing failed.
    boost::asio::awaitable<std::vector<Bytes>> read_messages_until(
        double timeout, const std::function<bool(const Bytes& body)>& stop);

    // Queues one message (never suspends): written at once as far as the
    // socket takes it, the rest by the transport's flusher. Throws as
    // RelayTransport::write.
    void queue(const wire::OutgoingHeader& header, SharedBytes body, std::uint32_t chunk_size);
    // Queues one protocol control message (chunk stream 2, message stream 0, unsplit).
    void queue_control(std::uint8_t type, Bytes body);
    boost::asio::awaitable<void> drain();

    std::uint32_t read_chunk_size() const { return reader_.chunk_size(); }
    // The server closed the connection, or reading it failed.
    bool read_ended() const { return read_end_.has_value(); }
    bool is_closing() const { return transport_->is_closing(); }
    void close();

private:
    RelayConnection(boost::asio::any_io_executor executor, RelayTransport::Options options, Duration drain_timeout);
    boost::asio::awaitable<void> read_loop();
    void handle(RelayChunkReader::Message&& message);
    void handle_command(Bytes&& body);
    void answer_control(std::uint8_t type, Bytes body);
    enum class ReadEnd { closed_by_server, error, framing };
    void finish_reading(ReadEnd kind, const std::string& reason);
    void notify();
    // Once, when the connection ends (closed by either side).
    void log_repeats();

    boost::asio::any_io_executor executor_;
    std::shared_ptr<RelayTransport> transport_;
    Duration drain_timeout_;
    RelayChunkReader reader_;
    std::deque<Bytes> commands_;
    std::vector<boost::asio::steady_timer*> waiters_;
    bool publishing_ = false;
    bool closed_by_us_ = false;
    bool answers_pending_ = false;
    // Set once the reading task has ended.
    std::optional<std::string> read_end_;
    ReadEnd read_end_kind_ = ReadEnd::error;
    bool read_end_logged_ = false;
    LostHandler on_lost_;
    // Set Chunk Size, Window Acknowledgement Size and Set Peer Bandwidth seen.
    logging::RepeatLog controls_;
    bool repeats_logged_ = false;
};

}  // namespace tarvolin::relay
