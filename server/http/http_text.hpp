#pragma once
// Small text helpers of the HTTP layer: case-insensitive comparison,
// percent-decoding of request paths, HTTP dates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvolin::http {

bool iequals(std::string_view a, std::string_view b);
std::string to_lower(std::string_view text);
std::string_view trim(std::string_view text);

// "%41" -> "A"; nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since the epoch.
std::string format_http_date(std::int64_t epoch_seconds);
// IMF-fixdate only (what every current client sends); nullopt otherwise.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace tarvolin::http

namespace tarvolin::http {

// ISO-8859-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view text);

}  // namespace tarvolin::http
