#pragma once
// QueueStats and BufferStats: the statistics of the delay buffer, as plain
// records. Field order is the key order of the JSON form, which the status
// report shows as it is.
//
// Threads: values, read on any thread once made. Owns: nothing. Throws:
// nothing (the JSON form throws only what nlohmann-json throws when out of
// memory).

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace tarvolin::buffer {

// One queue (one medium), read as one consistent snapshot.
struct QueueStats {
    std::int64_t frames_received = 0;  // accepted while running
    std::int64_t frames_sent = 0;      // taken out for release
    std::int64_t frames_dropped = 0;   // pruned, or discarded at a switch without ever being sent
    std::int64_t frames_buffered = 0;
    std::int64_t bytes_buffered = 0;
    std::int64_t span_ms = 0;           // arrival of the back frame minus the front frame's
    std::int64_t delay_ms = 0;          // applied delay (the old one while a build runs)
    std::int64_t applied_delay_ms = 0;  // age of the last frame released in delayed mode
    bool is_building = false;
    bool is_running = false;
    // The build is complete, but the switch waits for a keyframe held to be
    // the new delay old (the output keeps the old delay meanwhile).
    bool waiting_for_keyframe = false;

    bool operator==(const QueueStats&) const = default;
};

// One buffer. The queues are read one after the other, so the top-level values
// may differ from those inside `video` and `audio`.
struct BufferStats {
    QueueStats video;
    QueueStats audio;
    std::int64_t delay_ms = 0;
    bool is_building = false;
    std::int64_t total_bytes_buffered = 0;
    bool waiting_for_keyframe = false;  // the video's

    bool operator==(const BufferStats&) const = default;
};

// {"frames_received": .., ..., "is_running": ..} in the field order above.
void to_json(nlohmann::ordered_json& out, const QueueStats& stats);
// {"video": {..}, "audio": {..}, "delay_ms", "is_building", "total_bytes_buffered",
// "waiting_for_keyframe"}.
void to_json(nlohmann::ordered_json& out, const BufferStats& stats);

}  // namespace tarvolin::buffer
