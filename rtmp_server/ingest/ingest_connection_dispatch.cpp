// Message dispatch and the answers to the publishing commands.

#include <optional>
#include <string>

#include "common/text.hpp"
#include "rtmp_server/ingest/ingest_connection.hpp"
#include "rtmp_server/wire/amf0_command.hpp"
#include "rtmp_server/wire/amf0_data_message.hpp"
#include "rtmp_server/wire/rtmp_control.hpp"

namespace tarvolin::ingest {

namespace asio = boost::asio;

namespace {

constexpr wire::ChunkReadPolicy kIngestPolicy = wire::ChunkReadPolicy::for_side(wire::Side::ingest);

wire::amf0::Object connect_properties() {
    return {{"fmsVer", "FMS/3,5,7,7009"}, {"capabilities", 31}, {"mode", 1}};
}

wire::amf0::Object connect_information() {
    return {{"level", "status"},
            {"code", "NetConnection.Connect.Success"},
            {"description", "Connection succeeded."},
            {"objectEncoding", 0}};
}

wire::amf0::Object status_information(const char* code, const char* description) {
    return {{"level", "status"}, {"code", code}, {"description", description}};
}

}  // namespace

void IngestConnection::_parse_metadata(ByteView body) { scan_metadata_video_size(body, video_size_); }

const IngestCallbacks::MessageEvent* IngestConnection::media_callback(std::uint8_t type) const {
    switch (type) {
        case MSG_VIDEO:
            return &callbacks_.on_video;
        case MSG_AUDIO:
            return &callbacks_.on_audio;
        case MSG_DATA_AMF0:
            return &callbacks_.on_metadata;
        default:
            return nullptr;
    }
}

bool IngestConnection::_process_msg(const Message& msg) {
    const ByteView body = *msg.body;
    switch (msg.type) {
        case MSG_SET_CHUNK_SIZE: {
            const wire::ChunkSizeChange change = wire::received_chunk_size(body, read_chunk_size_, kIngestPolicy);
            if (change.applied) {
                read_chunk_size_ = change.size;
                log_->info("Client chunk size set to {}", read_chunk_size_);
            }
            return true;
        }
        case MSG_WINDOW_ACK_SIZE:
            window_ack_size_ = *wire::read_u32_body(body, kIngestPolicy.control_body_exact);
            return true;
        case MSG_COMMAND_AMF0:
            return false;
        case MSG_VIDEO:
            stats_.video_frames += 1;
            if (body.size() >= kMinMediaFrameBytes) last_media_ = std::chrono::steady_clock::now();
            break;
        case MSG_AUDIO:
            stats_.audio_frames += 1;
            if (body.size() >= kMinMediaFrameBytes) last_media_ = std::chrono::steady_clock::now();
            break;
        case MSG_DATA_AMF0:
            // Only onMetaData carries the picture size; the data messages that
            // come with every frame (the VOD track's) are logged at debug only.
            if (wire::amf0::classify_data_message(body) == wire::amf0::DataMessageKind::metadata) {
                log_->info("Received metadata from OBS ({} bytes)", body.size());
                _parse_metadata(body);
            } else {
                log_->debug("Received data message from OBS ({} bytes)", body.size());
            }
            break;
        case MSG_ABORT:
            // Its body names the chunk stream whose unfinished message is dropped.
            if (const auto cs_id = wire::read_u32_body(body, false)) abort_chunk_stream(*cs_id);
            return true;
        default:
            return true;
    }
    const IngestCallbacks::MessageEvent& callback = *media_callback(msg.type);
    if (!callbacks_enabled_ || !callback) return true;
    if (callback.suspends()) return false;
    // The RTMP timestamp field is 32 bits wide; later sums wrap like it.
    callback.call(stream_id_, msg.body, static_cast<std::uint32_t>(msg.timestamp));
    return true;
}

asio::awaitable<void> IngestConnection::finish_msg(const Message& msg) {
    if (msg.type == MSG_COMMAND_AMF0) {
        co_await _process_amf0_command(*msg.body, msg.timestamp);
    } else if (const IngestCallbacks::MessageEvent* callback = media_callback(msg.type)) {
        co_await callback->await(stream_id_, msg.body, static_cast<std::uint32_t>(msg.timestamp));
    }
}

asio::awaitable<void> IngestConnection::_process_amf0_command(ByteView body, std::uint64_t timestamp) {
    const std::optional<ByteView> name = wire::amf0::read_command_name(body);
    if (!name) co_return;
    try {
        const std::string command = text::decode_utf8_strict(*name);
        const double txn_id = wire::amf0::read_transaction_id(body, 3 + name->size());
        const std::string shown = text::escape_for_log(command);
        log_->info("Received command: {} (txn_id={})", shown, static_cast<std::int64_t>(txn_id));
        if (command == "connect") {
            co_await _handle_connect(txn_id);
            log_->info("Connect command handled");
        } else if (command == "releaseStream") {
            co_await _send_amf0_result(txn_id, std::nullopt, nullptr);
            log_->info("releaseStream acknowledged");
        } else if (command == "FCPublish") {
            co_await _send_amf0_result(txn_id, std::nullopt, nullptr);
            log_->info("FCPublish acknowledged");
        } else if (command == "createStream") {
            co_await _handle_create_stream(txn_id);
        } else if (command == "publish") {
            co_await _handle_publish(body, txn_id);
        } else if (command == "play") {
            co_await _handle_play(body);
        } else if (command == "deleteStream") {
            log_->info("deleteStream received");
        } else if (command == "FCUnpublish") {
            log_->info("FCUnpublish received");
        } else {
            log_->debug("Unhandled command: {}", shown);
        }
    } catch (const std::exception& e) {
        if (cancelled()) throw;
        log_->error("Error handling AMF0 command: {}", e.what());
    }
}

asio::awaitable<void> IngestConnection::_handle_connect(double txn_id) {
    co_await _send_message(MSG_WINDOW_ACK_SIZE, 0, wire::window_ack_size_body(window_ack_size_));
    co_await _send_message(MSG_SET_PEER_BW, 0, wire::set_peer_bandwidth_body(peer_bandwidth_));
    co_await _send_user_control(wire::kUserControlStreamBegin, 0);
    co_await _send_message(MSG_SET_CHUNK_SIZE, 0, wire::set_chunk_size_body(RTMP_CHUNK_SIZE));
    write_chunk_size_ = RTMP_CHUNK_SIZE;
    co_await _send_amf0_result(txn_id, connect_properties(), connect_information());
}

asio::awaitable<void> IngestConnection::_handle_create_stream(double txn_id) {
    // Each createStream is answered with stream id 1, the id for which _handle_publish later sends
    // Stream Begin.
    co_await _send_amf0_result(txn_id, std::nullopt, 1);
    log_->info("Stream created (txn_id={})", static_cast<std::int64_t>(txn_id));
}

asio::awaitable<void> IngestConnection::_handle_publish(ByteView body, double txn_id) {
    _stream_name = "live";
    _stream_key.reset();
    if (std::optional<std::string> name = wire::amf0::read_publishing_name(body)) {
        _stream_key = *name;
        _stream_name = *name;
        log_->info("Stream key received: {}", text::mask_key(*name));
    }
    if (_stream_key && !_stream_key->empty() && callbacks_enabled_ && callbacks_.on_stream_key) {
        // The publisher waits for Publish.Start: a failing owner must not
        // keep it from getting one.
        try {
            co_await callbacks_.on_stream_key(stream_id_, *_stream_key);
        } catch (const std::exception& e) {
            if (cancelled()) throw;
            log_->error("Stream key handler failed: {}", e.what());
        }
    }
    co_await _send_user_control(wire::kUserControlStreamBegin, 1);
    co_await _send_amf0_status(status_information("NetStream.Publish.Start", "Publishing started."));
    if (!published_) last_media_ = std::chrono::steady_clock::now();
    published_ = true;
    log_->info("Publishing started: {}", _stream_key ? text::mask_key(*_stream_name) : std::string("live"));
}

asio::awaitable<void> IngestConnection::_handle_play(ByteView) {
    co_await _send_amf0_status(status_information("NetStream.Play.Start", "Playing started."));
}

}  // namespace tarvolin::ingest
