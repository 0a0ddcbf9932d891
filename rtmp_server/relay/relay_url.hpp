#pragma once
// The relay's target URL rule: "rtmp://host[:port]/app" (plain TCP, port 1935
// by default) or "rtmps://host[:port]/app" (TLS, port 443 by default).
// Any thread, no state; only parse_relay_url throws (std::invalid_argument).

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

// The URL as it may be logged: without user information and query string,
// which may carry a token.
std::string redact_url(std::string_view url);

// The host as it may be logged (anything up to an "@" dropped).
std::string_view redact_host(std::string_view host);

}  // namespace tarvolin::relay
