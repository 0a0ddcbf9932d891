#pragma once
// The two roles that speak RTMP here read the chunk stream by slightly
// different rules; every such rule lives in this one policy so the readers
// are written once. A constant value, read on any thread; owns nothing,
// throws nothing.

namespace tarvolin::wire {

enum class Side {
    ingest,  // the server the broadcasting software publishes to
    relay,   // the publishing client towards the platform
};

struct ChunkReadPolicy {
    // A format 3 chunk after a header that carried an extended timestamp
    // carries the 4-byte field again (read and discarded). The relay reads
    // only command replies with small timestamps and never expects it.
    bool format3_repeats_extended_timestamp = true;
    // A format 0 or 1 header that arrives while a message is incomplete drops
    // the bytes gathered and starts a new message; otherwise the message in
    // progress goes on and the new header's length waits for the next one.
    bool new_header_restarts_message = false;
    // Set Chunk Size and Window Acknowledgement Size bodies must be exactly
    // 4 bytes; otherwise at least 4, and further bytes are ignored.
    bool control_body_exact = true;

    static constexpr ChunkReadPolicy for_side(Side side) {
        if (side == Side::ingest) return ChunkReadPolicy{};
        return ChunkReadPolicy{.format3_repeats_extended_timestamp = false,
                               .new_header_restarts_message = true,
                               .control_body_exact = false};
    }
};

}  // namespace tarvolin::wire
