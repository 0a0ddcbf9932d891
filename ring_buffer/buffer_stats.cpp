#include "ring_buffer/buffer_stats.hpp"

#include <nlohmann/json.hpp>

namespace tarvolin::buffer {

void to_json(nlohmann::ordered_json& out, const QueueStats& stats) {
    out = nlohmann::ordered_json{
        {"frames_received", stats.frames_received},
        {"frames_sent", stats.frames_sent},
        {"frames_dropped", stats.frames_dropped},
        {"frames_buffered", stats.frames_buffered},
        {"bytes_buffered", stats.bytes_buffered},
        {"span_ms", stats.span_ms},
        {"delay_ms", stats.delay_ms},
        {"applied_delay_ms", stats.applied_delay_ms},
        {"is_building", stats.is_building},
        {"is_running", stats.is_running},
        {"waiting_for_keyframe", stats.waiting_for_keyframe},
    };
}

void to_json(nlohmann::ordered_json& out, const BufferStats& stats) {
    out = nlohmann::ordered_json{
        {"video", stats.video},
        {"audio", stats.audio},
        {"delay_ms", stats.delay_ms},
        {"is_building", stats.is_building},
        {"total_bytes_buffered", stats.total_bytes_buffered},
        {"waiting_for_keyframe", stats.waiting_for_keyframe},
    };
}

}  // namespace tarvolin::buffer
