#pragma once
// What one local peer may hold of the ingest server: time, connections,
// memory for unfinished messages and framing faults. The defaults suit a
// broadcaster's software on the same machine; tests shorten the times.
// IngestLimits is a plain value; IngestMemoryBudget is a counter of the loop
// thread, a count of bytes rather than their owner. Nothing here throws.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarvolin::ingest {

struct IngestLimits {
    // From acceptance to the end of the handshake.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
    // A connection that has not published this long after its acceptance, or
    // from which nothing has arrived for this long, is closed.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
    // Open publisher connections; at the limit a new one replaces the oldest
    // that has not published, or is refused when every one has.
    std::size_t max_connections = 16;
    // Bytes that the unfinished messages of all connections together may hold.
    std::size_t max_unfinished_bytes = 64 * 1024 * 1024;
    // Framing faults (a chunk without a header to continue, an unfinished
    // message cut off, a malformed control message) beyond this close a connection.
    std::uint32_t max_framing_faults = 100;
};

// The bytes of unfinished messages, counted across the connections that
// share it. Used on the loop thread only.
class IngestMemoryBudget {
public:
    explicit IngestMemoryBudget(std::size_t limit) : limit_(limit) {}
    // False, taking nothing, when n more bytes would pass the limit.
    bool take(std::size_t n) {
        if (n > limit_ - used_) return false;
        used_ += n;
        return true;
    }
    void give_back(std::size_t n) { used_ -= n < used_ ? n : used_; }
    std::size_t used() const { return used_; }
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::size_t used_ = 0;
};

}  // namespace tarvolin::ingest
