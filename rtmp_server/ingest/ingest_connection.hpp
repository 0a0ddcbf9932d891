#pragma once
// One publisher socket accepted by the ingest server: the server side of the
// RTMP handshake, the chunk-stream reader, the answers to the publishing
// commands and the hand-over of audio, video, metadata and the stream key to
// the callbacks. Everything runs in the connection's own coroutine on the
// one event loop; it suspends only to wait for the socket, a reply's write
// or a suspending callback. Nothing here is thread-safe.
//
// Owns the socket, its read buffer and the unfinished messages (their memory
// counted against the shared budget). Peer faults and callback errors are
// handled inside: only cancellation leaves run().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/bytes.hpp"
#include "common/logging.hpp"
#include "rtmp_server/wire/amf0.hpp"
#include "rtmp_server/wire/amf0_replies.hpp"
#include "rtmp_server/ingest/ingest_buffered_reader.hpp"
#include "rtmp_server/ingest/ingest_callbacks.hpp"
#include "rtmp_server/ingest/ingest_fault_log.hpp"
#include "rtmp_server/ingest/ingest_limits.hpp"
#include "rtmp_server/ingest/ingest_metadata_scan.hpp"
#include "rtmp_server/ingest/ingest_records.hpp"
#include "rtmp_server/wire/rtmp_chunk_header.hpp"
#include "rtmp_server/wire/rtmp_chunk_stream.hpp"
#include "rtmp_server/wire/rtmp_constants.hpp"

namespace tarvolin::ingest {

class IngestConnection : public wire::RtmpConstants, public wire::Amf0Encoders {
public:
    // Reads nothing yet; takes the peer address for stats().client_ip.
    // Unfinished messages count against `budget`, shared with the other
    // connections (a budget of its own of limits.max_unfinished_bytes when
    // none is given). When it is short, the connection holding the most is
    // closed, never one within its share (limits.unfinished_share).
    IngestConnection(boost::asio::ip::tcp::socket socket, IngestCallbacks callbacks, std::string stream_id = {},
                     IngestLimits limits = {}, std::shared_ptr<IngestMemoryBudget> budget = nullptr);
    ~IngestConnection();
    IngestConnection(const IngestConnection&) = delete;
    IngestConnection& operator=(const IngestConnection&) = delete;

    // The connection's whole life: handshake, on_connect, the message loop,
    // then on_disconnect, the close and "Connection closed: {client_ip}".
    // The socket is closed on every way out, also by the deadlines of
    // `limits` (handshake, publish, silence). Returns when the publisher is
    // gone, also after a cancellation of the task before clean-up.
    boost::asio::awaitable<void> run();

    // Closes the socket at once (a pending read then ends the message loop
    // as an end of stream). Safe to call repeatedly; never throws.
    void close();
    bool is_open() const { return socket_.is_open(); }

    // Called once, right after the socket has been closed.
    void set_close_listener(std::function<void()> listener) { close_listener_ = std::move(listener); }
    // From now on no callback is called (the owner is going away).
    void disable_callbacks() { callbacks_enabled_ = false; }

    const std::string& stream_id() const { return stream_id_; }
    // A publish command has been answered.
    bool has_published() const { return published_; }
    // Published, and a media frame (or the publish) within
    // limits.media_silence_timeout of `now`.
    bool sends_media(std::chrono::steady_clock::time_point now) const {
        return published_ && now < last_media_ + limits_.media_silence_timeout;
    }
    const wire::ConnectionStats& stats() const { return stats_; }
    // Video size from the latest onMetaData that carried it.
    std::optional<std::int64_t> _video_width() const { return video_size_.width; }
    std::optional<std::int64_t> _video_height() const { return video_size_.height; }
    std::uint32_t read_chunk_size() const { return read_chunk_size_; }
    std::uint32_t write_chunk_size() const { return write_chunk_size_; }
    std::uint32_t window_ack_size() const { return window_ack_size_; }

private:
    // wait: the chunk needs bytes that have not arrived (see wait_for_bytes).
    enum class ChunkOutcome { partial, message, skipped, wait };
    // How far the chunk being read has come; its state survives a wait.
    enum class ChunkStage { basic, header, payload };
    struct ChunkProgress {
        ChunkStage stage = ChunkStage::basic;
        std::uint8_t fmt = 0;
        std::uint32_t cs_id = 0;
        wire::ChunkStream* stream = nullptr;
        std::optional<wire::MessageHeader> header;
    };
    struct Message {
        std::uint8_t type = 0;
        std::uint32_t stream_id = 0;
        std::uint64_t timestamp = 0;
        SharedBytes body;
    };

    // life cycle (ingest_connection.cpp)
    boost::asio::awaitable<bool> _do_handshake();
    boost::asio::awaitable<void> cleanup();
    bool cancelled() const;
    // The deadlines: the timer closes the socket once one has passed.
    void watch_deadlines();
    const char* passed_deadline();

    // reader (ingest_connection_reader.cpp)
    boost::asio::awaitable<void> _read_messages();
    // Goes on with the current chunk from the buffered bytes; a completed
    // message is stored in `out`. `wait` when it needs more bytes: after
    // wait_for_bytes() it goes on where it stopped.
    ChunkOutcome read_chunk(Message& out);
    ChunkOutcome wait_for(std::size_t bytes);
    boost::asio::awaitable<void> wait_for_bytes();
    // The message header is taken already; the extended timestamp (when
    // there is one) is buffered.
    std::optional<wire::MessageHeader> _parse_header(std::uint8_t fmt, std::uint32_t cs_id, wire::ChunkStream& stream,
                                                     const wire::RawMessageHeader& raw, bool has_extended);
    boost::asio::awaitable<void> read_exact(std::span<Byte> dst);
    void abort_chunk_stream(std::uint32_t cs_id);
    // Takes the current chunk's payload into `stream` from the buffer, taking
    // its memory from the budget part by part as the bytes arrive; false when
    // the rest must be read into wait_room_ first.
    bool read_piece(wire::ChunkStream& stream);
    void forget_unfinished(std::size_t bytes);
    // True once the connection has had more framing faults than allowed.
    bool too_many_faults() const;
    std::string too_many_faults_text() const;

    // dispatch and commands (ingest_connection_dispatch.cpp)
    // Handles the message at once; false when its handling must wait (a
    // command's replies, a suspending callback): finish_msg does that part.
    bool _process_msg(const Message& msg);
    boost::asio::awaitable<void> finish_msg(const Message& msg);
    const IngestCallbacks::MessageEvent* media_callback(std::uint8_t type) const;
    boost::asio::awaitable<void> _process_amf0_command(ByteView body, std::uint64_t timestamp);
    boost::asio::awaitable<void> _handle_connect(double txn_id);
    boost::asio::awaitable<void> _handle_create_stream(double txn_id);
    boost::asio::awaitable<void> _handle_publish(ByteView body, double txn_id);
    boost::asio::awaitable<void> _handle_play(ByteView body);
    void _parse_metadata(ByteView body);

    // writer (ingest_connection_writer.cpp)
    boost::asio::awaitable<void> _send_message(std::uint8_t msg_type, std::uint32_t stream_id, ByteView body);
    boost::asio::awaitable<void> _send_user_control(std::uint16_t event_type, std::uint32_t event_data);
    boost::asio::awaitable<void> _send_amf0_result(double txn_id, const std::optional<wire::amf0::Object>& props,
                                                   const wire::amf0::ResultInfo& info);
    boost::asio::awaitable<void> _send_amf0_status(const wire::amf0::Object& info, std::uint32_t stream_id = 1);

    std::string client_ip_text() const;

    boost::asio::ip::tcp::socket socket_;
    IngestBufferedReader reader_;
    IngestCallbacks callbacks_;
    std::string stream_id_;
    logging::Logger log_;
    VideoSize video_size_;
    std::uint32_t read_chunk_size_ = wire::kInitialChunkSize;
    std::uint32_t write_chunk_size_ = wire::kInitialChunkSize;
    std::uint32_t window_ack_size_ = wire::kDefaultWindowAckSize;
    std::uint32_t peer_bandwidth_ = wire::kDefaultWindowAckSize;
    wire::ConnectionStats stats_;
    bool _running = false;
    std::optional<std::string> _stream_name;
    std::optional<std::string> _stream_key;
    std::unordered_map<std::uint32_t, wire::ChunkStream> chunk_streams_;  // node-based: chunk_.stream stays valid
    ChunkProgress chunk_;
    std::size_t wait_bytes_ = 0;     // a header part: wait until so many bytes are buffered
    std::span<Byte> wait_room_;      // a payload part: read straight into it
    IngestLimits limits_;
    std::shared_ptr<IngestMemoryBudget> budget_;
    IngestMemoryBudget::Holder unfinished_;  // this connection's part of budget_
    IngestFaultLog faults_;
    bool published_ = false;
    bool handshaken_ = false;
    bool dispatching_ = false;
    std::chrono::steady_clock::time_point accepted_at_;
    std::chrono::steady_clock::time_point last_activity_;
    std::chrono::steady_clock::time_point last_media_;  // the publish or the latest media frame
    std::uint64_t received_seen_ = 0;
    boost::asio::steady_timer deadline_timer_;
    // Expires with the object, so a timer handler already queued does nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::uint64_t chunk_count_ = 0;
    bool closed_by_us_ = false;
    bool callbacks_enabled_ = true;
    std::function<void()> close_listener_;
    boost::asio::cancellation_state cancel_state_;
};

}  // namespace tarvolin::ingest
