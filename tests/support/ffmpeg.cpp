#include "support/ffmpeg.hpp"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tarvolin::testing {

namespace {

std::string number_text(double value) {
    std::string text = std::to_string(value);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// ffprobe writes times as text in seconds: "0.033000" becomes 33. A missing time stays empty, so
// it cannot be mistaken for a packet at 0. Rounding keeps a product just below a whole millisecond
// from losing one.
std::optional<std::int64_t> milliseconds(const nlohmann::json& entry, const char* name) {
    if (!entry.contains(name) || !entry[name].is_string()) return std::nullopt;
    return std::llround(std::stod(entry[name].get<std::string>()) * 1000.0);
}

// ffprobe prints some integers as JSON numbers (width) and others as strings (sample_rate, a
// packet's size), so both forms are read. A missing field gives 0, as for the width of an audio
// stream.
int integer(const nlohmann::json& entry, const char* name) {
    if (!entry.contains(name)) return 0;
    const auto& v = entry[name];
    if (v.is_number()) return v.get<int>();
    if (v.is_string()) return std::stoi(v.get<std::string>());
    return 0;
}

}  // namespace

std::string rtmp_url(const FfmpegPublish& p) {
    return "rtmp://127.0.0.1:" + std::to_string(p.port) + "/" + p.app + "/" + p.key;
}

std::vector<std::string> ffmpeg_publish_args(const FfmpegPublish& p) {
    const bool pcm = p.audio == "pcm";
    std::vector<std::string> args{find_program("ffmpeg"), "-hide_banner", "-nostdin", "-loglevel", "warning"};
    if (p.realtime) args.push_back("-re");
    const std::string size = std::to_string(p.width) + "x" + std::to_string(p.height);
    args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + std::to_string(p.fps)});
    if (p.realtime) args.push_back("-re");
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             std::string("sine=frequency=440:sample_rate=44100") + (pcm ? ":samples_per_frame=441" : "")});
    args.insert(args.end(), {"-t", number_text(p.seconds), "-map", "0:v", "-map", "1:a", "-c:v", "libx264"});
    if (!p.x264_defaults) {
        args.insert(args.end(), {"-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g",
                                 std::to_string(p.gop > 0 ? p.gop : p.fps)});
    } else if (p.gop > 0) {
        args.insert(args.end(), {"-g", std::to_string(p.gop)});
    }
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:a"});
    if (pcm) {
        args.insert(args.end(), {"pcm_s16le", "-ac", "1"});
    } else {
        args.insert(args.end(), {"aac", "-b:a", "128k"});
    }
    if (p.copy_to.empty()) {
        args.insert(args.end(), {"-f", "flv", rtmp_url(p)});
    } else {
        args.insert(args.end(), {"-f", "tee", "[f=flv]" + rtmp_url(p) + "|[f=flv]" + p.copy_to.string()});
    }
    return args;
}

std::unique_ptr<ChildProcess> start_ffmpeg_publish(const FfmpegPublish& publish) {
    if (find_program("ffmpeg").empty()) throw std::runtime_error("ffmpeg is not installed");
    return std::make_unique<ChildProcess>(ffmpeg_publish_args(publish));
}

// The pointer leads into `streams`: it holds only while this result lives and its vector is
// unchanged. Null when no stream has that type.
const ProbeStream* ProbeResult::first(const std::string& codec_type) const {
    for (const auto& s : streams) {
        if (s.codec_type == codec_type) return &s;
    }
    return nullptr;
}

std::vector<ProbePacket> ProbeResult::packets_of(const std::string& codec_type) const {
    std::vector<ProbePacket> out;
    for (const auto& p : packets) {
        if (p.codec_type == codec_type) out.push_back(p);
    }
    return out;
}

ProbeResult ffprobe(const std::filesystem::path& file) {
    const std::string ffprobe_path = find_program("ffprobe");
    if (ffprobe_path.empty()) throw std::runtime_error("ffprobe is not installed");
    const RunResult run = run_program({ffprobe_path, "-v", "error", "-of", "json", "-show_entries",
                                       "stream=index,codec_type,codec_name,width,height,sample_rate,channels"
                                       ":format=format_name,duration"
                                       ":packet=stream_index,pts_time,dts_time,size,flags",
                                       file.string()});
    if (run.status != 0) throw std::runtime_error("ffprobe failed on " + file.string() + ": " + run.err);
    const auto json = nlohmann::json::parse(run.out);
    ProbeResult result;
    if (json.contains("format")) {
        const auto& format = json["format"];
        result.format_name = format.value("format_name", "");
        if (format.contains("duration")) result.duration = std::stod(format["duration"].get<std::string>());
    }
    // A section that ffprobe left out counts as an empty list instead of throwing.
    for (const auto& s : json.value("streams", nlohmann::json::array())) {
        result.streams.push_back({integer(s, "index"), s.value("codec_type", ""), s.value("codec_name", ""),
                                  integer(s, "width"), integer(s, "height"), integer(s, "sample_rate"),
                                  integer(s, "channels")});
    }
    for (const auto& p : json.value("packets", nlohmann::json::array())) {
        ProbePacket packet;
        packet.stream_index = integer(p, "stream_index");
        // Matched by the index ffprobe reports, not by position in the vector. A packet without a
        // matching stream keeps an empty codec type, so packets_of skips it for "video" or
        // "audio".
        for (const auto& s : result.streams) {
            if (s.index == packet.stream_index) packet.codec_type = s.codec_type;
        }
        packet.pts_ms = milliseconds(p, "pts_time");
        packet.dts_ms = milliseconds(p, "dts_time");
        packet.size = integer(p, "size");
        // The flags are a short text such as "K__", where K marks a keyframe.
        packet.keyframe = p.value("flags", "").find('K') != std::string::npos;
        result.packets.push_back(packet);
    }
    return result;
}

}  // namespace tarvolin::testing
