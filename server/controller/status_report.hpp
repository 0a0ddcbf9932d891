#pragma once
// The status report as a pure computation: snapshots of the controller, its
// buffers, relays and ingest server in; the reply object out, with the
// interval forwarding-loss state carried from one request to the next.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ring_buffer/buffer_stats.hpp"
#include "server/controller/drain_status.hpp"
#include "rtmp_server/ingest/ingest_records.hpp"

namespace tarvolin {

// Frames released by the buffers and sent by the relays, as the previous
// status request that found a connected relay saw them.
struct ForwardCounters {
    std::int64_t buffer = 0;
    std::int64_t relay = 0;
};

// The interval state itself, as the controller keeps it between requests.
struct ForwardInterval {
    std::optional<ForwardCounters> last_forward_counters;
    std::int64_t forward_gap_total = 0;
};

struct RelaySnapshot {
    bool is_connected = false;
    bool is_reconnecting = false;
    int reconnect_attempts = 0;
    std::optional<std::string> last_connection_error;
    nlohmann::ordered_json packets_sent = 0;  // any value; read through _safe_int_conversion
    std::int64_t bytes_sent = 0;
};

struct StatusInputs {
    bool connected = false;
    bool running = false;
    std::string mode = "disconnected";
    std::int64_t delay_ms = 0;
    ConnectionStats ingest;
    std::vector<BufferStats> buffers;     // in the buffer table's order
    std::vector<DrainStatus> drains;      // one per buffer, in the same order
    std::vector<RelaySnapshot> relays;    // in the relay table's order
    std::optional<double> started_at;     // wall-clock seconds
    double now = 0.0;                     // wall-clock seconds
    std::string version;
    bool relaying = false;
    std::string ingest_url;
    std::string forward_server_url;
    bool use_custom_rtmp = false;
    bool has_stream_key = false;
};

// The reply of GET /api/status. Updates the interval state that the
// controller keeps between requests (`_last_forward_counters`,
// `_forward_gap_total`).
nlohmann::ordered_json build_status_report(const StatusInputs& inputs,
                                           std::optional<ForwardCounters>& last_forward_counters,
                                           std::int64_t& forward_gap_total);

// numer / denom * 100 rounded to one decimal (exact ties to even); 0.0 when
// denom <= 0.
double percent_one_decimal(std::int64_t numer, std::int64_t denom);

// An integer reading of a counter of unknown type: integers and booleans as
// they are, floats truncated toward zero, decimal text parsed; 0 for anything
// else. Conversions and failures leave a debug line on the "server" logger.
std::int64_t _safe_int_conversion(const nlohmann::ordered_json& value, const std::string& label);

}  // namespace tarvolin
