#pragma once
// Bounds tests and big-endian reads at an offset, for the metadata readers.
// The reads do not check bounds: callers test has_bytes first.

#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"
#include "rtmp_server/wire/amf0.hpp"
#include "rtmp_server/wire/byte_order.hpp"

namespace tarvolin::metadata {

// True when n bytes are there from `at` on (at may already lie past the end).
inline bool has_bytes(ByteView data, std::size_t at, std::size_t n) {
    return at <= data.size() && n <= data.size() - at;
}

// The object-end sequence 00 00 09 at `at`.
inline bool is_end_marker(ByteView data, std::size_t at) {
    return wire::amf0::is_object_end_at(data, at);
}

inline std::uint16_t read_u16(ByteView data, std::size_t at) { return wire::get_be16(data.data() + at); }
inline std::uint32_t read_u32(ByteView data, std::size_t at) { return wire::get_be32(data.data() + at); }
inline double read_f64(ByteView data, std::size_t at) { return wire::get_be_double(data.data() + at); }

}  // namespace tarvolin::metadata
