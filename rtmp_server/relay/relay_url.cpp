#include "rtmp_server/relay/relay_url.hpp"

#include <charconv>
#include <stdexcept>

namespace tarvolin::relay {
namespace {

constexpr std::string_view kPlainPrefix = "rtmp://";
constexpr std::string_view kTlsPrefix = "rtmps://";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A decimal integer as a user would write one: optional blanks around it and
// an optional sign.
std::int64_t parse_port(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    // from_chars takes a '-' itself but no '+'; a '+' may not precede another sign.
    if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so "19a" is caught only by
    // comparing end with the end of the text. A number too large for 64 bits is reported through
    // ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        throw std::invalid_argument("invalid port number in target URL");
    }
    return value;
}

}  // namespace

RelayTarget parse_relay_url(std::string_view url) {
    RelayTarget target;
    if (url.starts_with(kPlainPrefix)) {
        url.remove_prefix(kPlainPrefix.size());
    } else if (url.starts_with(kTlsPrefix)) {
        url.remove_prefix(kTlsPrefix.size());
        target.tls = true;
        target.port = 443;
    }
    std::string_view host_port = url;
    // Without a slash the default "live" stays, but "h/" sets an empty application name.
    if (auto slash = url.find('/'); slash != std::string_view::npos) {
        host_port = url.substr(0, slash);
        target.app_name = std::string(url.substr(slash + 1));
    }
    if (auto colon = host_port.find(':'); colon != std::string_view::npos) {
        target.port = parse_port(host_port.substr(colon + 1));
        host_port = host_port.substr(0, colon);
    }
    target.host = std::string(host_port);
    return target;
}

}  // namespace tarvolin::relay
