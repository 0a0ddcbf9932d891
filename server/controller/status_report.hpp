#pragma once
// The status report as a pure computation: snapshots of the controller, its
// buffers, relays and ingest server in; the reply object out, with the
// interval forwarding-loss state carried from one request to the next.
//
// Threads: the records are plain values; the functions keep no state of
// their own (the interval state is the caller's) and are called on the
// controller's loop thread. Owns nothing. Throws nothing of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ring_buffer/buffer_stats.hpp"
#include "server/controller/drain_status.hpp"
#include "rtmp_server/wire/connection_stats.hpp"

namespace tarvolin::controller {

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

// A relay's counters; its connection state comes with its stream.
struct RelaySnapshot {
    bool is_connected = false;
    nlohmann::ordered_json packets_sent = 0;  // any value; read through _safe_int_conversion
    std::int64_t bytes_sent = 0;
};

// A stream the controller keeps: its publisher is connected, or has left and
// its buffer and relay are still being closed (draining).
struct StreamSnapshot {
    std::string stream_id;
    bool connected = false;
    bool forwarding = false;    // its relay is connected and takes frames
    bool reconnecting = false;  // a rebuild of its relay runs
    int reconnect_attempts = 0;
    std::optional<std::string> last_failure;  // why its latest opening or rebuild failed
    std::optional<double> next_attempt_at;    // wall-clock seconds; none when no attempt is due
    DrainStatus drain;                        // its publisher has left and its buffer still airs
    // The publisher's picture size from its onMetaData, when known: the
    // pages name a stream by its canvas, not by its internal id.
    std::optional<int> width;
    std::optional<int> height;
};

// Audio and video frames of the current session, over all of its streams.
struct FrameCounts {
    std::int64_t received = 0;  // accepted into a buffer
    std::int64_t sent = 0;      // reached the target, frames passed on during a build included
    std::int64_t dropped = 0;   // accepted and never sent (neither held nor queued any more)
};

struct StatusInputs {
    bool connected = false;
    bool running = false;
    std::string mode = "disconnected";
    std::int64_t delay_ms = 0;
    wire::ConnectionStats ingest;
    std::vector<buffer::BufferStats> buffers;  // in the buffer table's order
    std::vector<RelaySnapshot> relays;         // in the relay table's order
    std::vector<StreamSnapshot> streams;       // in the order the streams connected
    FrameCounts frames;
    std::optional<double> started_at;     // wall-clock seconds
    double now = 0.0;                     // wall-clock seconds
    std::string version;
    std::string ingest_url;
    std::string forward_server_url;
    bool use_custom_rtmp = false;
    bool has_stream_key = false;
    std::uint64_t refused_publishers = 0;  // turned away at the ingest's connection limit
    // Why the RTMP server could not start the last time it was started; none
    // once a start succeeds.
    std::optional<std::string> ingest_error;
};

// The reply of GET /api/status. Frame counters are those of `frames`;
// the first connected stream's
// forwarding state stands at the top, every kept stream's in "streams".
// Updates the interval state that the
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

}  // namespace tarvolin::controller
