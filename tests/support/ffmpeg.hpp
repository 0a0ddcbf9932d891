#pragma once
// ffmpeg as a real RTMP publisher and ffprobe as the judge of a recording,
// for tests that need a peer nobody here wrote. Everything stays on
// 127.0.0.1.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace tarvolin::testing {

// What ffmpeg publishes: lavfi testsrc2 video (H.264, no B-frames, one
// keyframe a second unless `gop` says otherwise) and a sine tone, for `seconds`, in real time unless told
// otherwise.
struct FfmpegPublish {
    std::uint16_t port = 1935;
    std::string app = "live";
    std::string key = "test-key";
    int width = 1280;
    int height = 720;
    int fps = 30;
    int gop = 0;  // frames from one keyframe to the next; 0: one a second
    double seconds = 5.0;
    // "aac" (1024 samples a frame) or "pcm" (16-bit PCM, 441 samples = 10 ms a frame).
    std::string audio = "aac";
    bool realtime = true;
    // libx264 as it comes (B-frames, a keyframe every 250 frames unless `gop`
    // says otherwise) instead of the fast settings above.
    bool x264_defaults = false;
    // Also writes the same stream to this FLV file (ffmpeg's tee muxer), so a
    // test can compare what arrived with what was sent.
    std::filesystem::path copy_to;
};

std::string rtmp_url(const FfmpegPublish& publish);
std::vector<std::string> ffmpeg_publish_args(const FfmpegPublish& publish);
// Starts ffmpeg; the test waits for it or stops it.
std::unique_ptr<ChildProcess> start_ffmpeg_publish(const FfmpegPublish& publish);

struct ProbeStream {
    int index = 0;
    std::string codec_type;  // "video", "audio"
    std::string codec_name;  // "h264", "aac", "pcm_s16le", ...
    int width = 0;
    int height = 0;
    int sample_rate = 0;
    int channels = 0;
};

struct ProbePacket {
    int stream_index = 0;
    std::string codec_type;
    std::optional<std::int64_t> pts_ms;
    std::optional<std::int64_t> dts_ms;
    std::int64_t size = 0;
    bool keyframe = false;
};

struct ProbeResult {
    std::string format_name;
    std::optional<double> duration;  // seconds
    std::vector<ProbeStream> streams;
    std::vector<ProbePacket> packets;

    const ProbeStream* first(const std::string& codec_type) const;
    std::vector<ProbePacket> packets_of(const std::string& codec_type) const;
};

// Runs ffprobe on a recording (bounded); throws std::runtime_error when it
// fails or its output is not what it should be.
ProbeResult ffprobe(const std::filesystem::path& file);

}  // namespace tarvolin::testing
