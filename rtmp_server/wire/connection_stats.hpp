#pragma once
// The statistics record both RTMP roles keep: the ingest connection of a
// publisher (and the ingest server as a whole) and the relay to the target.
// A plain value, read and written on the loop thread; nothing here throws.

#include <cstdint>
#include <optional>
#include <string>

namespace tarvolin::wire {

// Statistics for the current stream. Byte counts are message payload bytes.
struct ConnectionStats {
    std::uint64_t packets_received = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t video_frames = 0;
    std::uint64_t audio_frames = 0;
    std::optional<double> start_time;    // wall-clock seconds
    bool is_connected = false;
    std::optional<std::string> client_ip;  // "host:port"

    bool operator==(const ConnectionStats&) const = default;
};

}  // namespace tarvolin::wire
