// The target URL rule and the redaction of URLs in log lines.

#include <gtest/gtest.h>

#include <stdexcept>

#include "rtmp_server/relay/relay_url.hpp"

namespace tarvolin::relay {
namespace {

// The port is 64 bits wide so that a row can expect 70000, which a 16-bit port could not hold.
// `name` becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
struct UrlCase {
    const char* name;
    const char* url;
    const char* host;
    std::int64_t port;
    const char* app;
    bool tls;
};

class RelayUrlRule : public ::testing::TestWithParam<UrlCase> {};

TEST_P(RelayUrlRule, SplitsHostPortAndApplication) {
    const auto& c = GetParam();
    const RelayTarget t = parse_relay_url(c.url);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.app_name, c.app);
    EXPECT_EQ(t.tls, c.tls);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayUrlRule,
    ::testing::Values(UrlCase{"default_port", "rtmp://H/A", "H", 1935, "A", false},
                      UrlCase{"explicit_port", "rtmp://H:1936/A", "H", 1936, "A", false},
                      UrlCase{"nested_app", "rtmp://H/A/B", "H", 1935, "A/B", false},
                      UrlCase{"query_kept", "rtmp://H/A?x=1", "H", 1935, "A?x=1", false},
                      UrlCase{"no_app", "rtmp://H", "H", 1935, "live", false},
                      UrlCase{"no_scheme", "H:1936", "H", 1936, "live", false},
                      UrlCase{"empty_app", "rtmp://H/", "H", 1935, "", false},
                      UrlCase{"double_slash", "rtmp://H//A", "H", 1935, "/A", false},
                      UrlCase{"no_host", "rtmp://", "", 1935, "live", false},
                      // Range is checked by connect, not here.
                      UrlCase{"port_out_of_range", "rtmp://H:70000/A", "H", 70000, "A", false},
                      UrlCase{"blanks_around_port", "rtmp://H: 1936 /A", "H", 1936, "A", false},
                      UrlCase{"tls_default_port", "rtmps://H/A", "H", 443, "A", true},
                      UrlCase{"tls_explicit_port", "rtmps://H:8443/app/x", "H", 8443, "app/x", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    const char* url;
};

class RelayUrlRefused : public ::testing::TestWithParam<RefusedCase> {};

// The exception type matters: a number too large for the integer must also arrive as
// std::invalid_argument, and std::out_of_range would fail the test. The IPv6 row shows that the
// split is at the first colon, since the last one would leave the valid port 1935.
TEST_P(RelayUrlRefused, PortTextIsNoDecimalInteger) {
    EXPECT_THROW(parse_relay_url(GetParam().url), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayUrlRefused,
    ::testing::Values(RefusedCase{"upper_case_scheme", "RTMP://H/A"},  // prefix stays, "RTMP:" has empty port
                      RefusedCase{"leading_blank", " rtmp://H/A"},
                      RefusedCase{"other_scheme", "http://H/A"},
                      RefusedCase{"colon_without_digits", "rtmp://H:/A"},
                      RefusedCase{"ipv6_literal", "rtmp://[::1]:1935/A"},
                      RefusedCase{"letters_in_port", "rtmp://H:12ab/A"},
                      RefusedCase{"two_minus_signs", "rtmp://H:--5/A"},  // one sign at most
                      RefusedCase{"plus_and_minus", "rtmp://H:+-5/A"},
                      RefusedCase{"port_too_long", "rtmp://H:99999999999999999999999/A"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvolin::relay
