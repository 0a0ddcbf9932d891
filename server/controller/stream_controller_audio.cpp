// Audio intake. Plain AAC sequence headers and Enhanced RTMP sequence starts
// are stored; the first ones go at once to a connected relay, a later one
// through the buffer behind the frames before it. The
// Twitch direct mode passes Enhanced RTMP audio on as it is; the custom RTMP
// mode drops the platform's VOD track, turns the one-track AAC form into plain
// AAC, and drops every other form (once warned per stream) rather than send
// audio its target cannot decode.

#include <fmt/format.h>

#include "server/controller/media_tags.hpp"
#include "server/controller/stream_controller_internal.hpp"

namespace tarvolin::controller {
namespace {

// Each audio message enters through _recv_audio, which gets a decision from plan_audio and leaves
// apply_audio_plan to carry it out. Media packets go to enqueue_frame with their timestamp,
// converted first where the plan says so. Sequence headers skip that path: they are kept in the
// stream's state and, if the relay can take them, join its send queue at once with timestamp 0.
// Planning and applying both ask _is_twitch_direct, with no suspension between the two.
std::string track_text(const EnhancedAudio& audio) {
    // Tests for presence, not value: track 0 prints "0", and only a missing id prints "unknown".
    return audio.track_id ? std::to_string(*audio.track_id) : std::string("unknown");
}

}  // namespace

void StreamController::_recv_audio(const std::string& stream_id, SharedBytes data,
                                                    std::uint32_t timestamp) {
    _get_or_create_stream_buffer(stream_id);
    if (!data) data = share_bytes({});
    const AudioPlan plan = plan_audio(*data, _is_twitch_direct());
    apply_audio_plan(stream_id, data, timestamp, plan);
}

void StreamController::apply_audio_plan(const std::string& stream_id, const SharedBytes& data,
                                        std::uint32_t timestamp, const AudioPlan& plan) {
    const bool direct = _is_twitch_direct();
    const std::size_t size = data->size();
    StreamState& state = *streams_.get(stream_id);
    // True when the header went to the relay at once. Mid-stream it goes
    // through the buffer instead, behind the frames before it.
    auto send_now = [&](const SharedBytes& header, const char* error_prefix) {
        if (state.audio_flowing) {
            enqueue_in_band(stream_id, header, timestamp, Medium::audio);
            return false;
        }
        return pass_on(stream_id, QueuedMessage(Medium::audio, header, 0, false, {}, error_prefix));
    };
    if (plan.enhanced && plan.action != AudioAction::drop_vod_track && plan.action != AudioAction::drop_unconvertible &&
        plan.enhanced->track_id) {
        controller_log()->debug(
            "Processing Enhanced RTMP audio packet (first_byte=0x{:02X}, len={}, stream={}, track_id={}, "
            "is_twitch_direct={})",
            plan.enhanced->first_byte, size, stream_id, *plan.enhanced->track_id, text::format_bool(direct));
    }

    switch (plan.action) {
        case AudioAction::enqueue:
            if (plan.enhanced && direct) {
                controller_log()->debug(
                    "Sending Enhanced RTMP data packet as-is for Twitch VOD support (stream: {}, track_id={})",
                    stream_id, track_text(*plan.enhanced));
            }
            state.audio_flowing = true;
            enqueue_frame(stream_id, data, timestamp, Medium::audio);
            return;

        case AudioAction::store_aac_header:
            state.stored.audio_init = data;
            controller_log()->info("AAC audio sequence header captured ({} bytes, stream: {})", size, stream_id);
            if (send_now(data, "Error sending audio sequence header: ")) {
                controller_log()->info("AAC audio sequence header sent to Twitch immediately (stream: {})",
                                       stream_id);
            }
            return;

        case AudioAction::store_enhanced_header: {
            const std::string track = track_text(*plan.enhanced);
            state.stored.audio_init_ex = data;
            controller_log()->info("Enhanced RTMP audio sequence header captured ({} bytes, stream: {}, track_id={})",
                                   size, stream_id, track);
            if (direct) {
                controller_log()->info(
                    "Sending Enhanced RTMP sequence header as-is for Twitch VOD support (stream: {}, track_id={})",
                    stream_id, track);
                if (send_now(data, "Error sending Enhanced RTMP sequence header: ")) {
                    controller_log()->info(
                        "Enhanced RTMP sequence header sent to Twitch immediately (stream: {}, track_id={})",
                        stream_id, track);
                }
            } else if (size > 7) {
                SharedBytes standard = share_bytes(one_track_aac_to_plain(*data, true));
                controller_log()->info(
                    "Converted Enhanced RTMP sequence header to standard AAC ({} bytes, stream: {}, track_id={})",
                    standard->size(), stream_id, track);
                state.stored.audio_init = standard;
                if (send_now(standard, "Error sending audio sequence header: ")) {
                    controller_log()->info("Standard AAC sequence header sent to Restream immediately (stream: {})",
                                           stream_id);
                }
            }
            return;
        }

        case AudioAction::convert_and_enqueue: {
            SharedBytes standard = share_bytes(one_track_aac_to_plain(*data, false));
            controller_log()->debug("Converted Enhanced RTMP data packet to standard AAC ({} bytes, stream: {}, track_id={})",
                                    standard->size(), stream_id, track_text(*plan.enhanced));
            state.audio_flowing = true;
            enqueue_frame(stream_id, std::move(standard), timestamp, Medium::audio);
            return;
        }

        case AudioAction::drop_vod_track:
            controller_log()->debug("Ignoring VOD track (track_id=1) for Restream (stream: {})", stream_id);
            return;

        case AudioAction::drop_unconvertible:
            if (!state.unconvertible_warned) {
                state.unconvertible_warned = true;
                controller_log()->warn(
                    "Dropping Enhanced RTMP audio that has no plain AAC form (first_byte=0x{:02X}, fourcc={}, "
                    "stream: {}); the custom RTMP target gets only plain AAC audio",
                    plan.enhanced->first_byte, text::escape_for_log(plan.enhanced->fourcc), stream_id);
            }
            return;
    }
}

}  // namespace tarvolin::controller
