// The target URL rule and the redaction of URLs in log lines.

#include <gtest/gtest.h>

#include <stdexcept>

#include "rtmp_server/relay/relay_url.hpp"

namespace tarvolin {
namespace {

struct UrlCase {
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
    ::testing::Values(UrlCase{"rtmp://H/A", "H", 1935, "A", false},
                      UrlCase{"rtmp://H:1936/A", "H", 1936, "A", false},
                      UrlCase{"rtmp://H/A/B", "H", 1935, "A/B", false},
                      UrlCase{"rtmp://H/A?x=1", "H", 1935, "A?x=1", false},
                      UrlCase{"rtmp://H", "H", 1935, "live", false},
                      UrlCase{"H:1936", "H", 1936, "live", false},
                      UrlCase{"rtmp://H/", "H", 1935, "", false},
                      UrlCase{"rtmp://H//A", "H", 1935, "/A", false},
                      UrlCase{"rtmp://", "", 1935, "live", false},
                      // Range is checked by connect, not here.
                      UrlCase{"rtmp://H:70000/A", "H", 70000, "A", false},
                      UrlCase{"rtmp://H: 1936 /A", "H", 1936, "A", false},
                      UrlCase{"rtmps://H/A", "H", 443, "A", true},
                      UrlCase{"rtmps://H:8443/app/x", "H", 8443, "app/x", true}));

class RelayUrlRefused : public ::testing::TestWithParam<const char*> {};

TEST_P(RelayUrlRefused, PortTextIsNoDecimalInteger) {
    EXPECT_THROW(parse_relay_url(GetParam()), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Table, RelayUrlRefused,
                         ::testing::Values("RTMP://H/A",     // upper case: prefix stays, "RTMP:" has empty port
                                           " rtmp://H/A",    // leading blank
                                           "http://H/A",     // another scheme
                                           "rtmp://H:/A",    // colon without digits
                                           "rtmp://[::1]:1935/A",
                                           "rtmp://H:12ab/A",
                                           "rtmp://H:--5/A",  // one sign at most
                                           "rtmp://H:+-5/A",
                                           "rtmp://H:99999999999999999999999/A"));

TEST(RelayUrlRedaction, DropsUserInformationAndQuery) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"rtmp://H:1935/app", "rtmp://H:1935/app"},
        {"rtmp://H/app?token=secret", "rtmp://H/app"},
        {"rtmps://user:pass@H:443/app/key?x=1", "rtmps://H:443/app/key"},
        {"rtmp://tok@H/app", "rtmp://H/app"},
        {"rtmp://H/app/a@b", "rtmp://H/app/a@b"},  // an "@" in the path is not user information
        {"H:1936", "H:1936"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
    EXPECT_EQ(redact_host("user@H"), "H");
    EXPECT_EQ(redact_host("H"), "H");
}

}  // namespace
}  // namespace tarvolin
