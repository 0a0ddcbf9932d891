#include "server/controller/forward_timeline.hpp"

#include <algorithm>

namespace tarvolin::controller {

ForwardTimestamp ForwardTimeline::next(const TimelineFrame& frame, double now_wall) {
    if (frame.medium == Medium::data) return data_timestamp(frame);
    ForwardTimestamp out;
    const bool video = frame.medium == Medium::video;
    Track& own = track(frame.medium);
    out.last = own.last.value_or(-1);
    std::int64_t ts = 0;
    bool cut = false;
    if (frame.pts) {
        const std::int64_t pts = *frame.pts;
        // The switch to a built delay replays a held keyframe behind the
        // last one sent: a cut the gate does not see.
        const bool replayed_key = video && frame.keyframe && own.offset && own.last && pts - *own.offset < *own.last;
        // A cut before any video was sent (an opening) only sets the origin.
        cut = video && ((frame.after_cut && own.last) || replayed_key);
        if (cut) {
            ts = resume_at(frame);
        } else {
            if (!video && cut_pts_ && pts < *cut_pts_) {
                out.before_cut = true;
                return out;
            }
            if (!own.offset) {
                own.offset = pts;
                out.offset_set = true;
                Track& other = track(video ? Medium::audio : Medium::video);
                if (!other.offset && !other.last) {
                    other.offset = pts;
                    // The stream resumes here: audio from before is left out.
                    if (video && frame.after_cut) cut_pts_ = pts;
                }
            }
            ts = std::max<std::int64_t>(0, pts - *own.offset);
        }
    } else {
        if (!wall_base_) wall_base_ = now_wall;
        ts = static_cast<std::int64_t>((now_wall - *wall_base_) * 1000.0);
    }
    if (!cut && ts < out.last) {
        // Goes on one interval after its last stamp, and the frames after it
        // keep their spacing from there.
        const std::int64_t anchored = out.last + own.interval;
        if (frame.pts) own.offset = *frame.pts - anchored;
        else wall_base_ = now_wall - static_cast<double>(anchored) / 1000.0;
        out.regressed_from = ts;
        ts = anchored;
    } else if (!cut && own.last && ts > *own.last) {
        own.interval = ts - *own.last;
    }
    ts = std::max<std::int64_t>(0, ts);  // a wall clock stepped back never gives a negative stamp
    own.last = ts;
    if (video && frame.pts) presented_last_ = std::max(presented_last_.value_or(ts), ts + frame.composition_ms);
    out.ts = static_cast<std::uint32_t>(ts);
    return out;
}

std::int64_t ForwardTimeline::resume_at(const TimelineFrame& frame) {
    std::int64_t ts = *video_.last + video_.interval;
    if (presented_last_) ts = std::max(ts, *presented_last_ + video_.interval - frame.composition_ms);
    if (audio_.last) ts = std::max(ts, *audio_.last + audio_.interval);
    video_.offset = audio_.offset = *frame.pts - ts;
    cut_pts_ = frame.pts;
    return ts;
}

ForwardTimestamp ForwardTimeline::data_timestamp(const TimelineFrame& frame) const {
    ForwardTimestamp out;
    out.last = audio_.last.value_or(-1);
    const std::optional<std::int64_t> origin = audio_.offset ? audio_.offset : video_.offset;
    if (frame.pts && cut_pts_ && *frame.pts < *cut_pts_) {
        out.before_cut = true;
    } else if (frame.pts && origin) {
        out.ts = static_cast<std::uint32_t>(std::max<std::int64_t>(0, *frame.pts - *origin));
    } else {
        out.ts = static_cast<std::uint32_t>(audio_.last.value_or(0));
    }
    return out;
}

void ForwardTimeline::restart(double now_wall) {
    video_ = {};
    audio_ = {};
    presented_last_.reset();
    cut_pts_.reset();
    wall_base_ = now_wall;
}

}  // namespace tarvolin::controller
