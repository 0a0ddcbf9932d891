#include "rtmp_server/wire/rtmp_handshake.hpp"

#include <algorithm>
#include <cmath>

#include "platform/random_bytes.hpp"
#include "rtmp_server/wire/byte_order.hpp"
#include "rtmp_server/wire/wire_error.hpp"

namespace tarvolin::wire {
namespace {

constexpr std::size_t kSize = RtmpConstants::RTMP_HANDSHAKE_SIZE;

void require_packet(ByteView packet, const char* name) {
    if (packet.size() != kSize)
        throw WireError(std::string(name) + " must be 1536 bytes, got " + std::to_string(packet.size()));
}

// Time of `peer`, then `second`, then the peer's 1528-byte block.
Bytes echo(ByteView peer, std::uint32_t second) {
    Bytes out(peer.begin(), peer.end());
    put_be32(out.data() + 4, second);
    return out;
}

}  // namespace

Bytes make_s0_s1() {
    Bytes out(1 + kSize, 0);
    out[0] = kRtmpVersion;
    return out;
}

Bytes make_s2(ByteView c1) {
    require_packet(c1, "C1");
    return echo(c1, 0);
}

Bytes make_c0_c1(std::uint32_t time_seconds, const HandshakeRandom& block) {
    Bytes out(1 + kSize, 0);
    out[0] = kRtmpVersion;
    put_be32(out.data() + 1, time_seconds);
    // The version byte, the time and the zero field take 9 bytes, and 9 + 1528 fills the 1537
    // bytes exactly.
    std::copy(block.begin(), block.end(), out.begin() + 9);
    return out;
}

Bytes make_c2(ByteView s1, std::uint32_t time_seconds) {
    require_packet(s1, "S1");
    return echo(s1, time_seconds);
}

HandshakeRandom random_handshake_block() {
    HandshakeRandom block;
    try {
        platform::fill_random(block);
    } catch (const std::runtime_error&) {
        throw WireError("secure random source failed");
    }
    return block;
}

std::uint32_t handshake_time(double wall_seconds) {
    if (!std::isfinite(wall_seconds) || wall_seconds < 0) return 0;
    // The reduction modulo 2^32 comes before the cast, because converting a double outside the
    // target's range is undefined. 4294967297.9 becomes 1.
    return static_cast<std::uint32_t>(std::fmod(std::floor(wall_seconds), 4294967296.0));
}

}  // namespace tarvolin::wire
