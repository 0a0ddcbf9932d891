// The message writer of IngestConnection: every message on chunk stream 2
// with timestamp 0, split at the current outgoing chunk size.

#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "rtmp_server/ingest/ingest_connection.hpp"
#include "rtmp_server/wire/rtmp_control.hpp"
#include "rtmp_server/wire/rtmp_framer.hpp"

namespace tarvolin::ingest {

namespace asio = boost::asio;

asio::awaitable<void> IngestConnection::_send_message(std::uint8_t msg_type, std::uint32_t stream_id, ByteView body) {
    const wire::FramedMessage framed({.csid = 2, .type = msg_type, .stream_id = stream_id, .timestamp = 0}, body,
                                     write_chunk_size_);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(framed.buffer_count());
    framed.for_each_buffer([&](ByteView piece) { buffers.emplace_back(piece.data(), piece.size()); });
    try {
        co_await asio::async_write(socket_, buffers, asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        // The peer is gone: end the connection now rather than read on
        // until a deadline notices.
        close();
        throw;
    }
    stats_.packets_sent += 1;
    stats_.bytes_sent += body.size();
}

asio::awaitable<void> IngestConnection::_send_user_control(std::uint16_t event_type, std::uint32_t event_data) {
    co_await _send_message(MSG_USER_CONTROL, 0, wire::user_control_body(event_type, event_data));
}

asio::awaitable<void> IngestConnection::_send_amf0_result(double txn_id, const std::optional<wire::amf0::Object>& props,
                                                          const wire::amf0::ResultInfo& info) {
    co_await _send_message(MSG_COMMAND_AMF0, 0, wire::amf0::result_body(txn_id, props, info));
}

asio::awaitable<void> IngestConnection::_send_amf0_status(const wire::amf0::Object& info, std::uint32_t stream_id) {
    co_await _send_message(MSG_COMMAND_AMF0, stream_id, wire::amf0::status_body(info));
}

}  // namespace tarvolin::ingest
