#include "rtmp_server/ingest/ingest_records.hpp"

namespace tarvolin::ingest {

std::string make_stream_id(std::uint64_t number) { return "stream_" + std::to_string(number); }

std::string format_client_ip(std::string_view host, std::uint16_t port) {
    return std::string(host) + ":" + std::to_string(port);
}

}  // namespace tarvolin::ingest
