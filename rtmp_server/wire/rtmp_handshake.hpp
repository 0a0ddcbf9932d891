#pragma once
// The plain RTMP handshake (no digests), both roles, as pure byte builders.
// Ingest: read C0, C1 -> write make_s0_s1() -> write make_s2(c1) -> read C2.
// Relay:  write make_c0_c1(...) -> read S0, S1 -> write make_c2(s1, ...) -> read S2.

#include <array>
#include <cstdint>

#include "common/bytes.hpp"
#include "rtmp_server/wire/rtmp_constants.hpp"

namespace tarvolin::wire {

inline constexpr Byte kRtmpVersion = 3;
inline constexpr std::size_t kHandshakeRandomSize = RtmpConstants::RTMP_HANDSHAKE_SIZE - 8;  // 1528

using HandshakeRandom = std::array<Byte, kHandshakeRandomSize>;

// S0 (version 3) followed by S1 (1536 zero bytes): 1537 bytes, one write.
Bytes make_s0_s1();

// S2: bytes 0-3 of C1, four zero bytes, bytes 8-1535 of C1.
// Throws WireError unless c1 is exactly RTMP_HANDSHAKE_SIZE bytes.
Bytes make_s2(ByteView c1);

// C0 (version 3) followed by C1: time, a zero field, the random block.
Bytes make_c0_c1(std::uint32_t time_seconds, const HandshakeRandom& block);

// C2: bytes 0-3 of S1, `time_seconds`, bytes 8-1535 of S1.
// Throws WireError unless s1 is exactly RTMP_HANDSHAKE_SIZE bytes.
Bytes make_c2(ByteView s1, std::uint32_t time_seconds);

// 1528 bytes from the operating system's strong random source; throws
// WireError when the source fails.
HandshakeRandom random_handshake_block();

// Wall-clock seconds reduced to the handshake's 32-bit time field.
std::uint32_t handshake_time(double wall_seconds);

}  // namespace tarvolin::wire
