#pragma once
// Text helpers for peer-supplied bytes and for log lines: UTF-8 decoding in a
// strict and a forgiving form, the stream-key mask, the redacted target URL,
// and the value spellings (1920.0, None, True, False) that the log texts use.
// Any thread, no state; only decode_utf8_strict throws (Utf8Error).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace tarvolin::text {

// Raised by decode_utf8_strict; the text names the offending byte and its
// position, never the surrounding text.
class Utf8Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(ByteView bytes);

// The bytes as text; throws Utf8Error at the first malformed sequence.
std::string decode_utf8_strict(ByteView bytes);

// The bytes as text with every malformed sequence left out.
std::string decode_utf8_lenient(ByteView bytes);

// "***" and the last four characters of a key longer than four characters,
// else "****". Characters, not bytes: a multi-byte character counts once.
std::string mask_key(std::string_view key);

// The URL as it may be logged or shown: without user information and query
// string, which may carry a token, and with what follows the application name
// masked like a stream key ("rtmp://host/app/***abcd").
std::string redact_url(std::string_view url);

// The host as it may be logged (anything up to an "@" dropped).
std::string_view redact_host(std::string_view host);

// Shortest text that reads back to the same double, with a ".0" on integral
// values and an exponent outside 1e-4..1e16: 1920.0, 0.5, 1e+16, 1e-05,
// nan, inf, -inf.
std::string format_number(double value);

// True / False.
std::string format_bool(bool value);

// The integer, or None when absent.
std::string format_optional(const std::optional<std::int64_t>& value);

// Peer-supplied text made safe for one log line: backslash and control
// characters escaped (\\, \n, \r, \t, \xNN), cut after `max_chars`
// characters with "..." appended.
std::string escape_for_log(std::string_view text, std::size_t max_chars = 200);

}  // namespace tarvolin::text
