#pragma once
// Plain records of the ingest module: its configuration and stream ids; the
// statistics of a connection (ConnectionStats) come with them from wire/.
// Values for one thread at a time, owning only their own fields; nothing
// here throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rtmp_server/wire/connection_stats.hpp"

namespace tarvolin::ingest {

// Configuration for RTMP stream handling.
struct IngestConfig {
    std::string bind_host = "127.0.0.1";
    std::uint16_t bind_port = 1935;
    std::string stream_app = "live";
    std::optional<std::string> relay_url;
    std::optional<std::string> broadcast_key;
    double buffer_seconds = 120.0;
    bool multi_stream = false;
};

// "stream_" followed by the decimal number: stream_1, stream_2, ...
std::string make_stream_id(std::uint64_t number);

// Hands out stream ids in order from stream_1; never goes back, so an id is
// never given twice by one counter.
class StreamIdCounter {
public:
    std::string next() { return make_stream_id(++issued_); }
    std::uint64_t issued() const { return issued_; }

private:
    std::uint64_t issued_ = 0;
};

// A peer address as client_ip shows it: host, a colon, the port in decimal
// (an IPv6 host without brackets: "::1:50123").
std::string format_client_ip(std::string_view host, std::uint16_t port);

}  // namespace tarvolin::ingest
