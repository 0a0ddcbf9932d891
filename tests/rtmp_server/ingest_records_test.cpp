#include <gtest/gtest.h>

#include "rtmp_server/ingest/ingest_records.hpp"

namespace tarvolin::ingest {
namespace {

TEST(IngestRecords, Defaults) {
    const IngestConfig config;
    EXPECT_EQ(config.bind_host, "127.0.0.1");
    EXPECT_EQ(config.bind_port, 1935);
    EXPECT_EQ(config.stream_app, "live");
    EXPECT_EQ(config.relay_url, std::nullopt);
    EXPECT_EQ(config.broadcast_key, std::nullopt);
    EXPECT_EQ(config.buffer_seconds, 120.0);
    EXPECT_FALSE(config.multi_stream);

    const wire::ConnectionStats stats;
    EXPECT_EQ(stats, (wire::ConnectionStats{0, 0, 0, 0, 0, 0, std::nullopt, false, std::nullopt}));
}

TEST(IngestRecords, StreamIdsCountFromOneAndClientIpJoinsHostAndPort) {
    StreamIdCounter ids;
    EXPECT_EQ(ids.next(), "stream_1");
    EXPECT_EQ(ids.next(), "stream_2");
    EXPECT_EQ(ids.issued(), 2u);
    EXPECT_EQ(format_client_ip("127.0.0.1", 50123), "127.0.0.1:50123");
    // An IPv6 host gets no brackets, so the port is what follows the last colon.
    EXPECT_EQ(format_client_ip("::1", 50123), "::1:50123");
}

}  // namespace
}  // namespace tarvolin::ingest
