// A real publisher (ffmpeg with libx264 as it comes: B-frames, long GOP)
// beside a hostile local peer: every frame it sent must arrive.

#include <atomic>

#include "ingest_test_harness.hpp"
#include "support/ffmpeg.hpp"

namespace tarvolin::testing {
using namespace tarvolin::ingest;
namespace {

bool is_sequence_header(const Event& e) {
    const Bytes& p = *e.payload;
    if (e.kind == "video") return p.size() >= 2 && (p[0] & 0x0F) == 7 && p[1] != 1;
    return p.size() >= 2 && (p[0] >> 4) == 10 && p[1] == 0;
}

// Timestamps of the frames that arrived for one stream.
std::vector<std::uint32_t> arrived(const Recorder& recorder, const std::string& stream_id, const std::string& kind) {
    std::vector<std::uint32_t> out;
    for (const auto& e : recorder.events()) {
        if (e.stream_id == stream_id && e.kind == kind && !is_sequence_header(e)) out.push_back(e.timestamp);
    }
    return out;
}

std::vector<std::uint32_t> sent(const ProbeResult& probe, const std::string& kind) {
    std::vector<std::uint32_t> out;
    for (const auto& p : probe.packets_of(kind)) out.push_back(static_cast<std::uint32_t>(p.dts_ms.value_or(-1)));
    return out;
}

// An ffmpeg publisher whose recording of what it sent is kept.
struct RealPublisher {
    RealPublisher(std::uint16_t port, const std::string& key, int width, int height, double seconds) {
        publish.port = port;
        publish.key = key;
        publish.width = width;
        publish.height = height;
        publish.seconds = seconds;
        publish.x264_defaults = true;
        publish.copy_to = dir.path() / "sent.flv";
        process = start_ffmpeg_publish(publish);
    }
    // Waits for ffmpeg and compares what it sent with what arrived as `stream_id`.
    void expect_all_arrived(Recorder& recorder, const std::string& stream_id) {
        const auto status = process->wait(60s);
        ASSERT_TRUE(status.has_value()) << "ffmpeg did not finish";
        ASSERT_EQ(*status, 0) << process->stderr_text();
        ASSERT_TRUE(recorder.wait_for([&](const std::vector<Event>& all) {
            for (const auto& e : all) {
                if (e.kind == "disconnect" && e.stream_id == stream_id) return true;
            }
            return false;
        }, 10s));
        const ProbeResult probe = ffprobe(publish.copy_to);
        const auto video = arrived(recorder, stream_id, "video");
        const auto audio = arrived(recorder, stream_id, "audio");
        EXPECT_EQ(video, sent(probe, "video"));
        EXPECT_EQ(audio, sent(probe, "audio"));
        std::printf("[ measure  ] %s: video %zu of %zu, audio %zu of %zu frames arrived\n", stream_id.c_str(),
                    video.size(), sent(probe, "video").size(), audio.size(), sent(probe, "audio").size());
    }

    TempDir dir;
    FfmpegPublish publish;
    std::unique_ptr<ChildProcess> process;
};

// The first chunk of a video message of `length` bytes on `csid`.
Bytes first_chunk(std::uint32_t csid, std::uint32_t length, std::size_t payload) {
    Bytes out = chunked(csid, 9, 1, 0, Bytes(1, 0x17));
    out.resize(out.size() - 1);
    const std::size_t at = csid < 64 ? 1 : 2;
    out[at + 3] = static_cast<Byte>(length >> 16);
    out[at + 4] = static_cast<Byte>(length >> 8);
    out[at + 5] = static_cast<Byte>(length);
    out.resize(out.size() + payload, 0x17);
    return out;
}

class HostilePeersTest : public IngestServerTest {
protected:
    std::size_t unfinished() { return loop.call([&] { return server->unfinished_bytes(); }); }
};

// A peer holds the first 1 MiB chunk of a 16 MiB message on 64 chunk
// streams: the whole budget less 64 KiB. The publisher's keyframes still fit;
// the hoarder is the one closed.
TEST_F(HostilePeersTest, AHoarderOfUnfinishedMessagesCannotCutTheRealPublisher) {
    start_server();
    const std::size_t budget = IngestLimits{}.max_unfinished_bytes;
    const std::uint32_t chunk = 1024 * 1024;
    ScriptedClient hoarder(port);
    hoarder.handshake();
    hoarder.publish("hoarder");
    hoarder.set_chunk_size(chunk);
    for (std::uint32_t i = 0; i < 64; ++i) {
        hoarder.send(first_chunk(4 + i, 0xFFFFFF, i == 63 ? chunk - 64 * 1024 : chunk));
    }
    ASSERT_TRUE(eventually([&] { return unfinished() >= budget - 64 * 1024; }));

    RealPublisher real(port, "real_publisher", 1920, 1080, 4.0);
    real.expect_all_arrived(recorder, "stream_2");
    EXPECT_TRUE(hoarder.wait_closed(1s));
    EXPECT_EQ(logs.count_containing("its unfinished messages hold the most of the shared 67108864 bytes"), 1u);
    EXPECT_EQ(logs.count_containing("unfinished messages would hold more than"), 0u);
}

// Fifteen publishers that send a 2-byte audio message now and then fill the
// places beside a real publisher; a second real publisher still gets in, and
// neither loses a frame.
TEST_F(HostilePeersTest, JunkPublishersCannotKeepARealPublisherOut) {
    IngestLimits limits;
    limits.media_silence_timeout = 2s;  // the rule is the same at 10 s
    start_server(limits);
    RealPublisher first(port, "first_publisher", 640, 360, 8.0);
    ASSERT_TRUE(recorder.wait_count("video", 1, 10s));

    std::vector<std::unique_ptr<ScriptedClient>> junk;
    for (std::size_t i = 1; i < limits.max_connections; ++i) {
        junk.push_back(std::make_unique<ScriptedClient>(port));
        junk.back()->handshake();
        junk.back()->publish("junk" + std::to_string(i));
    }
    std::atomic<bool> stop{false};
    std::thread chatter([&] {
        for (std::uint32_t ts = 0; !stop; ts += 200) {
            for (auto& c : junk) {
                try {
                    c->send_message(4, 8, 1, ts, hex("AF01"));
                } catch (const std::exception&) {
                    // made room
                }
            }
            std::this_thread::sleep_for(200ms);
        }
    });
    std::this_thread::sleep_for(2500ms);
    RealPublisher second(port, "second_publisher", 640, 360, 3.0);
    second.expect_all_arrived(recorder, "stream_17");
    first.expect_all_arrived(recorder, "stream_1");
    stop = true;
    chatter.join();
    EXPECT_EQ(loop.call([&] { return server->refused_connections(); }), 0u);
}

}  // namespace
}  // namespace tarvolin::testing
