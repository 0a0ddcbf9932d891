#pragma once
// Byte builders for onMetaData test messages, written out by hand so that the
// expected bytes do not come from the code under test.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/log_capture.hpp"
#include "support/hex.hpp"

namespace tarvolin::metadata_test {

inline Bytes hex(std::string_view text) { return test::from_hex(text); }
using test::cat;


inline Bytes raw(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes be16(std::size_t n) { return {static_cast<Byte>(n >> 8), static_cast<Byte>(n)}; }

inline Bytes be32(std::uint32_t n) {
    return {static_cast<Byte>(n >> 24), static_cast<Byte>(n >> 16), static_cast<Byte>(n >> 8), static_cast<Byte>(n)};
}

// A property name: length, bytes, no marker.
inline Bytes name(std::string_view text) { return cat({be16(text.size()), raw(text)}); }

inline Bytes str(std::string_view text) { return cat({{0x02}, name(text)}); }

inline Bytes num(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    Bytes out{0x00};
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<Byte>(bits >> shift));
    return out;
}

inline Bytes boolean(bool value) { return {0x01, static_cast<Byte>(value ? 1 : 0)}; }

inline const Bytes kNull{0x05};
inline const Bytes kEnd{0x00, 0x00, 0x09};

// "@setDataFrame", "onMetaData", ECMA array marker, entry count.
inline Bytes header(std::uint32_t count) { return cat({str("@setDataFrame"), str("onMetaData"), {0x08}, be32(count)}); }

inline Bytes entry(std::string_view key, const Bytes& value) { return cat({name(key), value}); }

// The four audio fields as the rewrite appends them.
inline Bytes audio_defaults() {
    return cat({entry("audiodatarate", num(128.0)), entry("audiosamplerate", num(44100.0)),
                entry("audiosamplesize", num(16.0)), entry("stereo", boolean(true))});
}

// "LEVEL message" of every record of the server logger, in order.
inline std::vector<std::string> server_log(const logging::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& record : capture.records())
        if (record.logger == "server") out.push_back(record.level + " " + record.message);
    return out;
}

}  // namespace tarvolin::metadata_test
