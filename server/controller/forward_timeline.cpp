#include "server/controller/forward_timeline.hpp"

#include <algorithm>

namespace tarvolin::controller {

ForwardTimestamp ForwardTimeline::next(Medium medium, std::optional<std::int64_t> pts, double now_wall,
                                       bool after_cut) {
    ForwardTimestamp out;
    Track& own = track(medium);
    std::int64_t ts = 0;
    if (pts) {
        if (!own.offset) {
            own.offset = *pts;
            out.offset_set = true;
            Track& other = track(medium == Medium::video ? Medium::audio : Medium::video);
            if (!other.offset && !other.last) other.offset = *pts;
        }
        ts = std::max<std::int64_t>(0, *pts - *own.offset);
    } else {
        if (!wall_base_) wall_base_ = now_wall;
        ts = static_cast<std::int64_t>((now_wall - *wall_base_) * 1000.0);
    }
    out.last = own.last.value_or(-1);
    // Either way the medium goes on one interval after its last stamp.
    const bool regressed = ts < out.last;
    const bool jumped = after_cut && own.last && ts > *own.last && ts != *own.last + own.interval;
    if (own.last && ts > *own.last && !jumped) own.interval = ts - *own.last;
    if (jumped || regressed) {
        const std::int64_t anchored = out.last + own.interval;
        if (pts) own.offset = *pts - anchored;
        else wall_base_ = now_wall - static_cast<double>(anchored) / 1000.0;
        if (regressed) out.regressed_from = ts;
        ts = anchored;
    }
    ts = std::max<std::int64_t>(0, ts);  // a wall clock stepped back never gives a negative stamp
    own.last = ts;
    out.ts = static_cast<std::uint32_t>(ts);
    return out;
}

void ForwardTimeline::restart(double now_wall) {
    video_ = {};
    audio_ = {};
    wall_base_ = now_wall;
}

}  // namespace tarvolin::controller
