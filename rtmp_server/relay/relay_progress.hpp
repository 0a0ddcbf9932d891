#pragma once
// Whether a relay's target still reads what the relay writes. A target that
// stops reading without closing (a frozen server) first fills the socket
// buffers, which hides it for as long as they take. The right edge of the
// window its side offers (what it acknowledged plus the room it has left)
// moves on only as the target reads, so that edge is the progress.
//
// RelayStallWatch is a plain value on the relay's loop thread, fed samples;
// it owns nothing and throws nothing. tcp_send_progress reads a socket's TCP
// state (Linux; elsewhere it knows nothing and says so).

#include <cstdint>
#include <optional>
#include <string>

#include "common/clock.hpp"

namespace tarvolin::relay {

// What the target's side has taken of a socket's output.
struct TcpSendProgress {
    // How far the target lets the relay write, in bytes over the
    // connection's life: acknowledged plus its open window (acknowledged
    // alone where the kernel does not tell the window).
    std::uint64_t acknowledged = 0;
    std::uint64_t outstanding = 0;  // bytes written and not yet acknowledged
    std::uint64_t delivered = 0;    // acknowledged alone: what its side took in
};

// Null where the platform does not tell, or for a closed socket.
std::optional<TcpSendProgress> tcp_send_progress(std::intptr_t native_socket);

class RelayStallWatch {
public:
    // Without progress for this long while something waits, the target
    // counts as not reading.
    static constexpr double kStallSeconds = 5.0;

    // One look at the connection at `now`: whether anything written waits to
    // reach the target (queued, or not yet acknowledged), and what the
    // target has acknowledged so far (null: unknown, only the waiting counts).
    // With `delivered` (what its kernel took in, window aside), an edge that
    // moves by less than half of what was delivered meanwhile is no
    // progress: the target's kernel buffers while the target does not read,
    // its window closing, and only what it reclaims moves the edge a little.
    void sample(Clock::SteadyTime now, bool waiting, std::optional<std::uint64_t> acknowledged,
                std::optional<std::uint64_t> delivered = std::nullopt);
    // waited_for once it is kStallSeconds or more; null while the target
    // reads (or nothing waited), and before.
    std::optional<double> stalled_for(Clock::SteadyTime now) const;
    // Seconds since something first waited after the target's last
    // progress; null when nothing waited since.
    std::optional<double> waited_for(Clock::SteadyTime now) const;

private:
    std::optional<Clock::SteadyTime> waiting_since_;  // the first wait since the target's last progress
    std::optional<std::uint64_t> acknowledged_;
    std::optional<std::uint64_t> delivered_;
};

// "The target has not read for N s", N in whole seconds.
std::string stall_text(double seconds);

}  // namespace tarvolin::relay
