// The chunk-stream reader of IngestConnection: basic header, message header,
// extended timestamp and payload of one chunk at a time, taken from the
// buffered reader by plain functions, reassembled per chunk stream and handed
// to the dispatch. Only where the buffer runs dry does the task wait.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/write_batch.hpp"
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
    // The relay writes that the messages of one read cause leave together,
    // before the task waits again: open only between two suspensions.
    std::optional<WriteBatch> writes;
    // A failed reply closes the socket; what is still buffered is not read.
    while (_running && socket_.is_open()) {
        if (!writes) writes.emplace();
        ChunkOutcome outcome = ChunkOutcome::partial;
        try {
            // Every chunk already buffered is read without a suspension;
            // the task waits only for bytes that have not come yet.
            while ((outcome = read_chunk(msg)) == ChunkOutcome::wait) {
                writes.reset();
                co_await wait_for_bytes();
                writes.emplace();
            }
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
                if (!_process_msg(msg)) {
                    writes.reset();
                    co_await finish_msg(msg);
                }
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
    writes.reset();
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

IngestConnection::ChunkOutcome IngestConnection::wait_for(std::size_t bytes) {
    wait_bytes_ = bytes;
    return ChunkOutcome::wait;
}

asio::awaitable<void> IngestConnection::wait_for_bytes() {
    if (!wait_room_.empty()) {
        const std::span<Byte> room = std::exchange(wait_room_, {});
        co_await reader_.read_exact(room);
    } else {
        co_await reader_.fill(wait_bytes_);
    }
}

IngestConnection::ChunkOutcome IngestConnection::read_chunk(Message& out) {
    if (chunk_.stage == ChunkStage::basic) {
        if (reader_.buffered() < 1) return wait_for(1);
        const std::size_t basic_size = wire::basic_header_size(*reader_.peek());
        if (reader_.buffered() < basic_size) return wait_for(basic_size);
        const wire::BasicHeader bh = wire::decode_basic_header({reader_.take(basic_size), basic_size});
        ++chunk_count_;
        chunk_.fmt = bh.fmt;
        chunk_.cs_id = bh.csid;
        chunk_.stream = &chunk_streams_[bh.csid];
        chunk_.stage = ChunkStage::header;
    }
    if (chunk_.stage == ChunkStage::header) {
        wire::ChunkStream& stream = *chunk_.stream;
        // A format 3 chunk without a previous header reads no header bytes.
        if (chunk_.fmt != 3 || stream.previous()) {
            const std::size_t size = wire::message_header_size(chunk_.fmt);
            if (reader_.buffered() < size) return wait_for(size);
            const wire::RawMessageHeader raw = wire::decode_message_header(chunk_.fmt, {reader_.peek(), size});
            const std::size_t extended_size = wire::extended_timestamp_size(raw, stream.previous(), kReadPolicy);
            if (reader_.buffered() < size + extended_size) return wait_for(size + extended_size);
            reader_.take(size);
            chunk_.header = _parse_header(chunk_.fmt, chunk_.cs_id, stream, raw, extended_size > 0);
        } else {
            chunk_.header.reset();
        }
        chunk_.stage = ChunkStage::basic;
        if (!chunk_.header) {
            if (faults_.first(IngestFaultLog::Kind::chunk_without_header)) {
                log_->warn("Received type-3 chunk without previous header for cs_id={}, skipping", chunk_.cs_id);
                log_->warn("Got None header for fmt={}, cs_id={}", chunk_.fmt, chunk_.cs_id);
            }
            if (too_many_faults()) throw ReadLimitError(too_many_faults_text());
            return ChunkOutcome::skipped;
        }
        stream.begin_piece(read_chunk_size_);
        chunk_.stage = ChunkStage::payload;
    }

    wire::ChunkStream& stream = *chunk_.stream;
    if (!read_piece(stream)) return ChunkOutcome::wait;
    chunk_.stage = ChunkStage::basic;
    std::optional<Bytes> body = stream.finish_piece();
    if (!body) return ChunkOutcome::partial;

    forget_unfinished(body->size());
    unfinished_.share = std::max(unfinished_.share, body->size());
    stats_.packets_received += 1;
    stats_.bytes_received += body->size();
    out.type = chunk_.header->type;
    out.stream_id = chunk_.header->stream_id;
    out.timestamp = chunk_.header->timestamp;
    out.body = share_bytes(std::move(*body));
    return ChunkOutcome::message;
}

bool IngestConnection::read_piece(wire::ChunkStream& stream) {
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
        // The rest goes straight into the message once it arrives.
        wait_room_ = stream.extend_piece(part);
        return false;
    }
    return true;
}

void IngestConnection::forget_unfinished(std::size_t bytes) { budget_->give_back(unfinished_, bytes); }

std::optional<wire::MessageHeader> IngestConnection::_parse_header(std::uint8_t fmt, std::uint32_t cs_id,
                                                                   wire::ChunkStream& stream,
                                                                   const wire::RawMessageHeader& raw,
                                                                   bool has_extended) {
    std::optional<std::uint32_t> extended;
    if (has_extended) {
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
    return stream.apply_header(raw, extended, kReadPolicy);
}

void IngestConnection::abort_chunk_stream(std::uint32_t cs_id) {
    const auto it = chunk_streams_.find(cs_id);
    if (it == chunk_streams_.end() || !it->second.in_progress()) return;
    log_->info("Abort message dropped {} bytes of the unfinished message on cs_id={}", it->second.buffered(), cs_id);
    forget_unfinished(it->second.buffered());
    it->second.abort_message();
}

}  // namespace tarvolin::ingest
