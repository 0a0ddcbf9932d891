#pragma once
// Big- and little-endian integer packing for the wire format. The callers
// check lengths first; these only move bytes.

#include <cstdint>
#include <cstring>

#include "common/bytes.hpp"

namespace tarvolin::wire {

inline void put_be16(Byte* p, std::uint16_t v) {
    p[0] = static_cast<Byte>(v >> 8);
    p[1] = static_cast<Byte>(v);
}
// The top eight bits are dropped without notice: 0x01000002 is written as 00 00 02, so callers
// keep values at or below 0xFFFFFF.
inline void put_be24(Byte* p, std::uint32_t v) {
    p[0] = static_cast<Byte>(v >> 16);
    p[1] = static_cast<Byte>(v >> 8);
    p[2] = static_cast<Byte>(v);
}
inline void put_be32(Byte* p, std::uint32_t v) {
    p[0] = static_cast<Byte>(v >> 24);
    p[1] = static_cast<Byte>(v >> 16);
    p[2] = static_cast<Byte>(v >> 8);
    p[3] = static_cast<Byte>(v);
}
// Low byte first: 1 becomes 01 00 00 00, where put_be32 writes 00 00 00 01.
inline void put_le32(Byte* p, std::uint32_t v) {
    p[0] = static_cast<Byte>(v);
    p[1] = static_cast<Byte>(v >> 8);
    p[2] = static_cast<Byte>(v >> 16);
    p[3] = static_cast<Byte>(v >> 24);
}
inline std::uint16_t get_be16(const Byte* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t get_be24(const Byte* p) {
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
inline std::uint32_t get_be32(const Byte* p) {
    // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint32_t get_le32(const Byte* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

inline void append_be16(Bytes& out, std::uint16_t v) {
    const std::size_t at = out.size();
    out.resize(at + 2);
    put_be16(out.data() + at, v);
}
inline void append_be32(Bytes& out, std::uint32_t v) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    put_be32(out.data() + at, v);
}

// IEEE 754 double, big-endian.
inline void put_be_double(Byte* p, double d) {
    std::uint64_t bits;
    // memcpy copies the bit pattern without breaking the aliasing rules, as a pointer cast would.
    std::memcpy(&bits, &d, sizeof bits);
    // Fills from the last byte back, since the low eight bits belong at p[7]; 1.0 becomes 3F F0
    // and six zero bytes.
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<Byte>(bits);
        bits >>= 8;
    }
}
inline double get_be_double(const Byte* p) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

}  // namespace tarvolin::wire
