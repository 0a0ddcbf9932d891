// The chunk-stream reader of IngestConnection: basic header, message header,
// extended timestamp and payload of one chunk at a time, read from the
// buffered reader, reassembled per chunk stream and handed to the dispatch.

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "rtmp_server/ingest/ingest_connection.hpp"
#include "rtmp_server/wire/rtmp_chunk_header.hpp"
#include "rtmp_server/wire/wire_error.hpp"

namespace tarvolin::ingest {

namespace asio = boost::asio;
using boost::system::system_error;

namespace {

// A new format 0 or 1 header starts a new message even when the previous one
// on that chunk stream is unfinished: going on would splice two messages.
constexpr wire::ChunkReadPolicy kReadPolicy = [] {
    auto policy = wire::ChunkReadPolicy::for_side(wire::Side::ingest);
    policy.new_header_restarts_message = true;
    return policy;
}();

// Errors after which reading on is pointless; the loop ends with their line.
class ReadLimitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bytes of a payload taken from the budget at a time: the memory of an
// announced message grows with what arrives, not with what was announced.
constexpr std::size_t kPieceStep = 64 * 1024;

}  // namespace

asio::awaitable<void> IngestConnection::read_exact(std::span<Byte> dst) {
    if (!reader_.try_read(dst)) co_await reader_.read_exact(dst);
}

asio::awaitable<void> IngestConnection::_read_messages() {
    log_->info("Starting message processing. read_chunk_size={}", read_chunk_size_);
    chunk_count_ = 0;
    Message msg;
    // A failed reply closes the socket; what is still buffered is not read.
    while (_running && socket_.is_open()) {
        ChunkOutcome outcome = ChunkOutcome::partial;
        try {
            outcome = co_await read_chunk(msg);
        } catch (const system_error& e) {
            if (cancelled()) throw;
            // Every socket failure ends the loop: reading on would only fail again.
            if (e.code() == asio::error::eof || closed_by_us_) {
                log_->info("Connection closed after {} chunks, {} messages", chunk_count_, stats_.packets_received);
            } else {
                log_->error("Error at chunk {}: {}", chunk_count_, e.code().message());
            }
            break;
        } catch (const ReadLimitError& e) {
            log_->error("Error at chunk {}: {}", chunk_count_, e.what());
            break;
        }
        if (outcome == ChunkOutcome::skipped) continue;
        if (outcome == ChunkOutcome::message) {
            dispatching_ = true;
            try {
                co_await _process_msg(msg);
                dispatching_ = false;
            } catch (const std::exception& e) {
                dispatching_ = false;
                if (cancelled()) throw;
                // A failing callback or a malformed control message ends only
                // that message, whatever its text says. The peer's malformed
                // messages are logged once and then counted.
                const bool framing = dynamic_cast<const wire::WireError*>(&e) != nullptr;
                if (!framing || faults_.first(IngestFaultLog::Kind::malformed_control)) {
                    log_->error("Error at chunk {}: {}", chunk_count_, e.what());
                }
                if (framing && too_many_faults()) {
                    log_->error("Error at chunk {}: {}", chunk_count_, too_many_faults_text());
                    break;
                }
                continue;
            }
            msg.body.reset();
        }
        if (chunk_count_ % 500 == 0) {
            log_->info("[Stats] chunks={}, messages={}, video={}, audio={}", chunk_count_, stats_.packets_received,
                       stats_.video_frames, stats_.audio_frames);
        }
    }
    log_->info("Message processing loop ended. Total chunks: {}, messages: {}", chunk_count_,
               stats_.packets_received);
    if (const std::string repeats = faults_.repeats(); !repeats.empty()) {
        log_->warn("Repeated faults not logged again: {}", repeats);
    }
}

bool IngestConnection::too_many_faults() const { return faults_.framing_faults() > limits_.max_framing_faults; }

std::string IngestConnection::too_many_faults_text() const {
    return fmt::format("more than {} framing faults, closing", limits_.max_framing_faults);
}

asio::awaitable<IngestConnection::ChunkOutcome> IngestConnection::read_chunk(Message& out) {
    std::array<Byte, wire::kMaxBasicHeaderSize> basic{};
    if (reader_.buffered() < 1) co_await reader_.fill(1);
    basic[0] = *reader_.take(1);
    const std::size_t basic_size = wire::basic_header_size(basic[0]);
    if (basic_size > 1) {
        if (reader_.buffered() < basic_size - 1) co_await reader_.fill(basic_size - 1);
        std::memcpy(basic.data() + 1, reader_.take(basic_size - 1), basic_size - 1);
    }
    const wire::BasicHeader bh = wire::decode_basic_header({basic.data(), basic_size});
    ++chunk_count_;

    wire::ChunkStream& stream = chunk_streams_[bh.csid];
    const std::optional<wire::MessageHeader> header = co_await _parse_header(bh.fmt, bh.csid, stream);
    if (!header) {
        if (faults_.first(IngestFaultLog::Kind::chunk_without_header)) {
            log_->warn("Received type-3 chunk without previous header for cs_id={}, skipping", bh.csid);
            log_->warn("Got None header for fmt={}, cs_id={}", bh.fmt, bh.csid);
        }
        if (too_many_faults()) throw ReadLimitError(too_many_faults_text());
        co_return ChunkOutcome::skipped;
    }

    co_await read_piece(stream);
    std::optional<Bytes> body = stream.finish_piece();
    if (!body) co_return ChunkOutcome::partial;

    forget_unfinished(body->size());
    unfinished_.share = std::max(unfinished_.share, body->size());
    stats_.packets_received += 1;
    stats_.bytes_received += body->size();
    out.type = header->type;
    out.stream_id = header->stream_id;
    out.timestamp = header->timestamp;
    out.body = share_bytes(std::move(*body));
    co_return ChunkOutcome::message;
}

asio::awaitable<void> IngestConnection::read_piece(wire::ChunkStream& stream) {
    stream.begin_piece(read_chunk_size_);
    while (stream.piece_left() > 0) {
        // What has arrived already, or one step when nothing has.
        const std::size_t part = std::min(stream.piece_left(), std::max(reader_.buffered(), kPieceStep));
        // Evicted for the sake of another connection: what is still buffered is not read.
        if (!socket_.is_open()) throw system_error(asio::error::operation_aborted);
        if (!budget_->take(unfinished_, part)) {
            throw ReadLimitError(fmt::format("unfinished messages would hold more than {} bytes, closing",
                                             budget_->limit()));
        }
        if (reader_.buffered() >= part) {
            // The usual case: the bytes are in the read buffer already.
            const std::size_t arrived = reader_.buffered();
            stream.append_arrived({reader_.take(part), part}, arrived);
            continue;
        }
        const std::span<Byte> room = stream.extend_piece(part);
        if (!reader_.try_read(room)) co_await reader_.read_exact(room);
    }
}

void IngestConnection::forget_unfinished(std::size_t bytes) { budget_->give_back(unfinished_, bytes); }

asio::awaitable<std::optional<wire::MessageHeader>> IngestConnection::_parse_header(std::uint8_t fmt,
                                                                                    std::uint32_t cs_id,
                                                                                    wire::ChunkStream& stream) {
    // A format 3 chunk without a previous header: read_chunk counts and logs it.
    if (fmt == 3 && !stream.previous()) co_return std::nullopt;
    const std::size_t size = wire::message_header_size(fmt);
    if (reader_.buffered() < size) co_await reader_.fill(size);
    const wire::RawMessageHeader raw = wire::decode_message_header(fmt, {reader_.take(size), size});
    std::optional<std::uint32_t> extended;
    if (wire::extended_timestamp_size(raw, stream.previous(), kReadPolicy) > 0) {
        if (reader_.buffered() < wire::kExtendedTimestampSize) co_await reader_.fill(wire::kExtendedTimestampSize);
        extended = wire::decode_extended_timestamp({reader_.take(wire::kExtendedTimestampSize),
                                                    wire::kExtendedTimestampSize});
    }
    if (stream.in_progress() && fmt <= 1) {
        if (faults_.first(IngestFaultLog::Kind::unfinished_dropped)) {
            log_->warn("Dropped unfinished message on cs_id={}: {} of {} bytes", cs_id, stream.buffered(),
                       stream.buffered() + stream.remaining());
        }
        forget_unfinished(stream.buffered());
        if (too_many_faults()) throw ReadLimitError(too_many_faults_text());
    }
    co_return stream.apply_header(raw, extended, kReadPolicy);
}

void IngestConnection::abort_chunk_stream(std::uint32_t cs_id) {
    const auto it = chunk_streams_.find(cs_id);
    if (it == chunk_streams_.end() || !it->second.in_progress()) return;
    log_->info("Abort message dropped {} bytes of the unfinished message on cs_id={}", it->second.buffered(), cs_id);
    forget_unfinished(it->second.buffered());
    it->second.abort_message();
}

}  // namespace tarvolin::ingest
