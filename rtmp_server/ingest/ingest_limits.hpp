#pragma once
// What one local peer may hold of the ingest server: time, connections,
// memory for unfinished messages and framing faults. The defaults suit a
// broadcaster's software on the same machine; tests shorten the times.
// IngestLimits is a plain value; IngestMemoryBudget is a counter of the loop
// thread, a count of bytes per connection rather than their owner. Nothing here throws.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tarvolin::ingest {

// Smaller audio or video messages (a bare codec header and the like) are no
// frame a real encoder sends.
inline constexpr std::size_t kMinMediaFrameBytes = 8;

struct IngestLimits {
    // From acceptance to the end of the handshake.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
    // A connection that has not published this long after its acceptance, or
    // from which nothing has arrived for this long, is closed.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
    // Open publisher connections; at the limit a new one replaces the oldest
    // that has not published or sends no media, or is refused when every one
    // publishes media.
    std::size_t max_connections = 16;
    // A publisher that has sent no media frame for this long (since its
    // publish) makes room at the limit like one that never published. A media
    // frame is video or audio of at least kMinMediaFrameBytes.
    std::chrono::steady_clock::duration media_silence_timeout = std::chrono::seconds(10);
    // Bytes that the unfinished messages of all connections together may hold.
    std::size_t max_unfinished_bytes = 64 * 1024 * 1024;
    // What one connection may always hold of that budget, however much the
    // others hold: a large keyframe. A connection whose largest message so
    // far was bigger may hold that much.
    std::size_t unfinished_share = 16 * 1024 * 1024;
    // Framing faults (a chunk without a header to continue, an unfinished
    // message cut off, a malformed control message) beyond this close a connection.
    std::uint32_t max_framing_faults = 100;
};

// The bytes of unfinished messages, counted across the connections that
// share it. A connection asking within its share is never the one closed:
// when the whole budget is short, the connection that holds the most is
// evicted, so that one peer hoarding unfinished messages cannot starve the
// others. Used on the loop thread only.
class IngestMemoryBudget {
public:
    // One connection's holding. `evict` closes that connection; the budget has
    // taken its bytes back already when it is called.
    struct Holder {
        std::size_t held = 0;
        std::size_t share = 0;
        std::function<void()> evict;
    };

    explicit IngestMemoryBudget(std::size_t limit) : limit_(limit) {}
    IngestMemoryBudget(const IngestMemoryBudget&) = delete;
    IngestMemoryBudget& operator=(const IngestMemoryBudget&) = delete;

    void enroll(Holder& holder) { holders_.push_back(&holder); }
    void leave(Holder& holder) {
        give_back(holder, holder.held);
        std::erase(holders_, &holder);
    }

    // Takes n more bytes for `holder`. When they do not fit, the holder that
    // holds the most is evicted until they do; `holder` itself is passed over
    // while it stays within its share. False, taking nothing, when the one to
    // evict would be `holder` itself.
    bool take(Holder& holder, std::size_t n) {
        const bool within_share = holder.held + n <= std::min(holder.share, limit_);
        while (n > limit_ - used_) {
            Holder* most = nullptr;
            for (Holder* h : holders_) {
                if (within_share && h == &holder) continue;
                if (h->held > 0 && (!most || h->held > most->held)) most = h;
            }
            if (!most || most == &holder) return false;
            used_ -= most->held;
            most->held = 0;
            if (most->evict) most->evict();
        }
        used_ += n;
        holder.held += n;
        return true;
    }
    void give_back(Holder& holder, std::size_t n) {
        n = std::min(n, holder.held);
        holder.held -= n;
        used_ -= n;
    }
    std::size_t used() const { return used_; }
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::size_t used_ = 0;
    std::vector<Holder*> holders_;
};

}  // namespace tarvolin::ingest
