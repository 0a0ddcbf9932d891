// Real publishers against the ingest server: ffmpeg (horizontal, vertical,
// PCM audio in constant 10 ms steps) and GStreamer's rtmp2sink. What arrives
// is compared with what the publisher sent.

#include "ingest_test_harness.hpp"
#include "support/ffmpeg.hpp"
#include "support/process.hpp"

namespace tarvolin::testing {
namespace {

// In an FLV video body the low four bits of the first byte are the codec, 7 for AVC, and the
// second byte is the packet type, 0 for the decoder configuration. The frame type in the high bits
// is ignored, so 17 00 matches. The size check comes first because a body may be shorter than two
// bytes.
bool is_video_sequence_header(const Bytes& p) { return p.size() >= 2 && (p[0] & 0x0F) == 7 && p[1] == 0; }
// AVC end of sequence: sent by publishers at the end, no frame of its own.
bool is_video_end_of_sequence(const Bytes& p) { return p.size() >= 2 && (p[0] & 0x0F) == 7 && p[1] == 2; }
// Audio keeps its codec in the high four bits: AF 00 gives 10, AAC, with packet type 0 for the
// configuration. PCM bodies have another codec number and count as frames.
bool is_aac_sequence_header(const Bytes& p) { return p.size() >= 2 && (p[0] >> 4) == 10 && p[1] == 0; }

// The time lists hold media frames only; configuration and end messages are counted apart, so the
// lists can be compared directly with the packets ffprobe finds in the sent copy.
struct Arrived {
    std::vector<std::uint32_t> video_ts;
    std::vector<std::uint32_t> audio_ts;
    int video_headers = 0;
    int video_ends = 0;
    int audio_headers = 0;
};

// Keeps the order in which the recorder saw the messages and passes over events of other kinds.
Arrived arrived(const Recorder& recorder) {
    Arrived a;
    for (const auto& e : recorder.events()) {
        if (e.kind == "video") {
            if (is_video_sequence_header(*e.payload)) ++a.video_headers;
            else if (is_video_end_of_sequence(*e.payload)) ++a.video_ends;
            else a.video_ts.push_back(e.timestamp);
        } else if (e.kind == "audio") {
            if (is_aac_sequence_header(*e.payload)) ++a.audio_headers;
            else a.audio_ts.push_back(e.timestamp);
        }
    }
    return a;
}

// Decode times, in file order. A packet without one becomes 4294967295 through the cast, so it
// shows up as a mismatch and is not silently left out.
std::vector<std::uint32_t> sent_times(const ProbeResult& probe, const std::string& type) {
    std::vector<std::uint32_t> out;
    for (const auto& p : probe.packets_of(type)) out.push_back(static_cast<std::uint32_t>(p.dts_ms.value_or(-1)));
    return out;
}

// The audio value selects both what ffmpeg sends and which checks apply: "aac" expects one
// configuration message, "pcm" none but steps of exactly 10 ms.
struct PublisherCase {
    std::string name;
    int width;
    int height;
    std::string audio;
    std::string orientation_line;
};

void PrintTo(const PublisherCase& c, std::ostream* os) { *os << c.name; }

// The harness is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class FfmpegPublisherTest : public IngestServerTest, public ::testing::WithParamInterface<PublisherCase> {};

TEST_P(FfmpegPublisherTest, EverythingFfmpegSentArrivesOnce) {
    const PublisherCase& c = GetParam();
    start_server();
    TempDir dir;
    FfmpegPublish publish;
    publish.port = port;
    publish.key = "live_e2e_secret_4321";
    publish.width = c.width;
    publish.height = c.height;
    publish.audio = c.audio;
    // ffmpeg writes what it publishes to this file as well, which makes it the reference for the
    // comparison. The directory object must live until ffprobe has read it.
    publish.copy_to = dir.path() / "sent.flv";
    auto ffmpeg = start_ffmpeg_publish(publish);
    const auto status = ffmpeg->wait(60s);
    // An empty status means the time ran out; it has to be ruled out before the value is read.
    ASSERT_TRUE(status.has_value()) << "ffmpeg did not finish";
    ASSERT_EQ(*status, 0) << ffmpeg->stderr_text();
    // The disconnect comes last, so from here on the recorded events are complete.
    ASSERT_TRUE(recorder.wait_count("disconnect", 1, 10s));

    EXPECT_EQ(recorder.of("connect").size(), 1u);
    EXPECT_EQ(recorder.of("disconnect").size(), 1u);
    const auto keys = recorder.of("key");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].key, publish.key);
    EXPECT_EQ(keys[0].stream_id, "stream_1");
    EXPECT_TRUE(logs.contains("Stream key received: ***4321"));
    // Only the last four characters may be logged, so the full key is searched for in all captured
    // messages.
    for (const auto& line : logs.messages()) EXPECT_EQ(line.find(publish.key), std::string::npos) << line;
    EXPECT_TRUE(logs.contains(c.orientation_line));

    const ProbeResult sent = ffprobe(publish.copy_to);
    const Arrived got = arrived(recorder);
    EXPECT_EQ(got.video_headers, 1);
    EXPECT_LE(got.video_ends, 1);
    EXPECT_EQ(got.audio_headers, c.audio == "aac" ? 1 : 0);
    // Comparing whole lists catches a lost, repeated, reordered or shifted frame at once.
    EXPECT_EQ(got.video_ts, sent_times(sent, "video"));
    EXPECT_EQ(got.audio_ts, sent_times(sent, "audio"));
    // Guards against two empty or very short lists that would agree with each other.
    EXPECT_GE(got.video_ts.size(), 140u);
    if (c.audio == "pcm") {
        ASSERT_GE(got.audio_ts.size(), 400u);
        // The subtraction is unsigned: a time that goes backwards wraps to a huge value and fails
        // too.
        for (std::size_t i = 1; i < got.audio_ts.size(); ++i) ASSERT_EQ(got.audio_ts[i] - got.audio_ts[i - 1], 10u) << i;
    }
    EXPECT_FALSE(recorder.of("metadata").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Publishers, FfmpegPublisherTest,
    ::testing::Values(
        PublisherCase{"horizontal_aac", 1280, 720, "aac", "✓✓ Stream identified as horizontal (1280x720)"},
        PublisherCase{"vertical_aac", 720, 1280, "aac", "✓✓ Stream identified as vertical (720x1280)"},
        PublisherCase{"pcm_in_10ms_frames", 640, 360, "pcm", "✓✓ Stream identified as horizontal (640x360)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(IngestServerTest, GStreamerRtmp2sinkPublishes) {
    const std::string gst = find_program("gst-launch-1.0");
    // A missing program fails the test; it is not skipped.
    ASSERT_FALSE(gst.empty()) << "gst-launch-1.0 is not installed";
    start_server();
    // The first path part is the application, the last one the stream key that must arrive below.
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/gst_stream_key_9876";
    // Both sources run for about three seconds: 90 frames at 30 per second, and 130 buffers of
    // 1024 samples at 44100 Hz.
    ChildProcess pipeline({gst, "-q", "-e",
                           "videotestsrc", "num-buffers=90", "is-live=true", "!",
                           "video/x-raw,width=640,height=360,framerate=30/1", "!",
                           "x264enc", "tune=zerolatency", "key-int-max=30", "bframes=0", "!", "h264parse", "!",
                           "flvmux", "name=mux", "streamable=true", "!", "rtmp2sink", "location=" + url,
                           "audiotestsrc", "num-buffers=130", "is-live=true", "samplesperbuffer=1024", "!",
                           "audio/x-raw,rate=44100,channels=2", "!", "audioconvert", "!", "voaacenc", "!",
                           "aacparse", "!", "mux."});
    const auto status = pipeline.wait(60s);
    ASSERT_TRUE(status.has_value()) << "gst-launch did not finish";
    ASSERT_EQ(*status, 0) << pipeline.stderr_text();
    ASSERT_TRUE(recorder.wait_count("disconnect", 1, 10s));

    EXPECT_EQ(recorder.of("connect").size(), 1u);
    ASSERT_EQ(recorder.of("key").size(), 1u);
    EXPECT_EQ(recorder.of("key")[0].key, "gst_stream_key_9876");
    EXPECT_TRUE(logs.contains("Publishing started: ***9876"));
    EXPECT_TRUE(logs.contains("✓✓ Stream identified as horizontal (640x360)"));
    const Arrived got = arrived(recorder);
    EXPECT_EQ(got.video_headers, 1);
    EXPECT_LE(got.video_ends, 1);
    EXPECT_EQ(got.audio_headers, 1);
    EXPECT_EQ(got.video_ts.size(), 90u);
    // There is no local copy to compare with here, so the audio count has some room below the 130
    // buffers.
    EXPECT_GE(got.audio_ts.size(), 120u);
    // 1024 samples last about 23.2 ms, which whole milliseconds cannot express evenly, so the
    // times only have to be non-decreasing.
    for (std::size_t i = 1; i < got.audio_ts.size(); ++i) EXPECT_GE(got.audio_ts[i], got.audio_ts[i - 1]);
}

}  // namespace
}  // namespace tarvolin::testing
