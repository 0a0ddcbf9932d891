#pragma once
// The relay's target URL rule: "rtmp://host[:port]/app" (plain TCP, port 1935
// by default) or "rtmps://host[:port]/app" (TLS, port 443 by default).
// Any thread, no state; parse_relay_url throws (std::invalid_argument).
// How such a URL may be logged or shown: text::redact_url.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvolin::relay {

struct RelayTarget {
    std::string host;
    // Not range-checked here: a port outside 0..65535 fails the connect attempt.
    std::int64_t port = 1935;
    std::string app_name = "live";
    bool tls = false;
};

// Splits the URL into host, port and application name. Only the lower-case
// prefixes "rtmp://" and "rtmps://" are removed; everything after the first
// "/" is the application name (query included). Throws std::invalid_argument
// when the text after the first ":" of the host part is no decimal integer.
RelayTarget parse_relay_url(std::string_view url);

}  // namespace tarvolin::relay
