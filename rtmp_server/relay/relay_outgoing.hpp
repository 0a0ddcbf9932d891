#pragma once
// What the relay hands its connection in one piece: an RTMP message (framed
// chunk headers around views of the body, which stays shared, so a frame's
// payload is never copied on its way out) or raw handshake bytes.
// OutgoingMessage shares ownership of the body; it is built and written on
// the relay's loop. Its framing constructor throws wire::WireError.

#include <cstddef>
#include <optional>

#include "common/bytes.hpp"
#include "rtmp_server/wire/rtmp_framer.hpp"

namespace tarvolin::relay {

class OutgoingMessage {
public:
    // WireError (before anything is queued) for a body or timestamp the wire
    // format cannot carry.
    OutgoingMessage(const wire::OutgoingHeader& header, SharedBytes body, std::uint32_t chunk_size)
        : body_(std::move(body)), framed_(std::in_place, header, *body_, chunk_size) {}
    // Bytes written as they are (the handshake).
    explicit OutgoingMessage(SharedBytes raw) : body_(std::move(raw)) {}

    std::size_t size() const { return framed_ ? framed_->wire_size() : body_->size(); }
    std::size_t segment_count() const { return framed_ ? framed_->buffer_count() : 1; }
    template <class Visit>
    void for_each_buffer(Visit&& visit) const {
        if (framed_) {
            framed_->for_each_buffer(visit);
        } else {
            visit(ByteView(*body_));
        }
    }
    void append_to(Bytes& out) const {
        for_each_buffer([&](ByteView v) { out.insert(out.end(), v.begin(), v.end()); });
    }

private:
    SharedBytes body_;
    std::optional<wire::FramedMessage> framed_;
};

}  // namespace tarvolin::relay
