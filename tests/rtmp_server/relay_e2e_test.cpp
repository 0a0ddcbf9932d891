// The relay against real targets nobody here wrote: nginx with its RTMP
// module (recording every stream), the same behind a TLS front with a test
// CA, and ffmpeg listening for one publisher. An FLV recorded by ffmpeg at
// test time is published through a RelayForwarder; ffprobe must decode what
// arrived as h264 + aac with the input's duration and timestamps that never
// go back. A killed target is noticed within a second and the reconnection
// series publishes again once it is back.

#include <gtest/gtest.h>

#include <fstream>

#include "common/log_capture.hpp"
#include "relay_test_peer.hpp"
#include "rtmp_server/relay/relay_forwarder.hpp"
#include "support/ffmpeg.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/process.hpp"

namespace tarvolin::relay {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using C = wire::RtmpConstants;

struct FlvTag {
    std::uint8_t type = 0;  // 8 audio, 9 video, 18 data
    std::int64_t timestamp = 0;
    SharedBytes body;
};

// The tags of an FLV file, in file order.
std::vector<FlvTag> read_flv(const fs::path& path) {
    const std::string file = testing::read_file(path);
    const auto* p = reinterpret_cast<const Byte*>(file.data());
    std::vector<FlvTag> tags;
    std::size_t at = 9 + 4;  // header, first previous-tag size
    while (at + 11 <= file.size()) {
        const std::size_t size = (p[at + 1] << 16) | (p[at + 2] << 8) | p[at + 3];
        const std::int64_t ts = (std::int64_t{p[at + 7]} << 24) | (p[at + 4] << 16) | (p[at + 5] << 8) | p[at + 6];
        if (at + 11 + size > file.size()) break;
        tags.push_back({p[at], ts, share_bytes(Bytes(p + at + 11, p + at + 11 + size))});
        at += 11 + size + 4;
    }
    return tags;
}

// An FLV made by ffmpeg now: H.264 (no B-frames) and AAC, `seconds` long.
fs::path record_input(const fs::path& dir, double seconds) {
    const fs::path out = dir / "input.flv";
    const auto r = testing::run_program(
        {testing::find_program("ffmpeg"), "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
         "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t",
         std::to_string(seconds), "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0",
         "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-f", "flv", out.string()},
        120s);
    if (r.status != 0) throw std::runtime_error("ffmpeg could not record the input: " + r.err);
    return out;
}

// onMetaData as the broadcasting software sends it: "@setDataFrame" first.
SharedBytes as_set_data_frame(const Bytes& script) {
    Bytes out;
    wire::amf0::append_string(out, "@setDataFrame");
    out.insert(out.end(), script.begin(), script.end());
    return share_bytes(std::move(out));
}

// Sends tags [from, to) through the relay, `pace` times real time (0: as
// fast as possible). Stops at the first failed media send.
asio::awaitable<std::size_t> publish_tags(RelayForwarder& relay, const std::vector<FlvTag>& tags, std::size_t from,
                                          std::size_t to, double pace) {
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t first_ts = from < tags.size() ? tags[from].timestamp : 0;
    for (std::size_t i = from; i < to; ++i) {
        const auto& tag = tags[i];
        if (pace > 0) {
            const auto due = start + std::chrono::milliseconds(static_cast<std::int64_t>((tag.timestamp - first_ts) / pace));
            asio::steady_timer t(co_await asio::this_coro::executor, due);
            co_await t.async_wait(asio::use_awaitable);
        }
        bool ok = true;
        if (tag.type == C::MSG_VIDEO) ok = co_await relay.send_video(tag.body, tag.timestamp);
        if (tag.type == C::MSG_AUDIO) ok = co_await relay.send_audio(tag.body, tag.timestamp);
        if (tag.type == C::MSG_DATA_AMF0) ok = co_await relay.send_metadata(as_set_data_frame(*tag.body));
        if (!ok) co_return i;
    }
    co_return to;
}

// What ffprobe must find in what a target received.
void expect_decodes_like_input(const fs::path& received, const fs::path& input) {
    const auto in = testing::ffprobe(input);
    const auto out = testing::ffprobe(received);
    ASSERT_TRUE(out.first("video") && out.first("audio")) << received;
    EXPECT_EQ(out.first("video")->codec_name, "h264");
    EXPECT_EQ(out.first("audio")->codec_name, "aac");
    ASSERT_TRUE(in.duration && out.duration);
    EXPECT_NEAR(*out.duration, *in.duration, 0.5);
    for (const char* kind : {"video", "audio"}) {
        std::int64_t last = -1;
        const auto packets = out.packets_of(kind);
        EXPECT_GT(packets.size(), 10u) << kind;
        for (const auto& p : packets) {
            const std::int64_t t = p.dts_ms.value_or(p.pts_ms.value_or(0));
            EXPECT_GE(t, last) << kind << " goes back";
            last = t;
        }
    }
}

bool port_listening(unsigned short port) {
    // A probe connection would use up ffmpeg's single "-listen 1" accept; read
    // the kernel's table instead.
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", port);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(std::string(":") + hex + " 00000000:0000 0A") != std::string::npos) return true;
    }
    return false;
}

class RelayE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (testing::find_program("ffmpeg").empty() || !testing::NginxRtmp::available(true)) return;
        dir_ = new testing::TempDir();
        input_ = new fs::path(record_input(dir_->path(), 4.0));
        tags_ = new std::vector<FlvTag>(read_flv(*input_));
    }
    static void TearDownTestSuite() {
        delete tags_;
        delete input_;
        delete dir_;
    }
    void SetUp() override {
        if (!tags_) GTEST_SKIP() << "ffmpeg, nginx with the RTMP module or stunnel is missing";
    }

    // Publishes the whole input to `url` and disconnects.
    static void publish_all(const std::string& url, const std::string& key, RelayOptions options = {}) {
        test::run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto relay = std::make_shared<RelayForwarder>(ex, url, key, 1, std::move(options));
            EXPECT_TRUE(co_await relay->connect()) << relay->last_connection_error().value_or("");
            if (!relay->is_connected()) co_return;
            EXPECT_EQ(co_await publish_tags(*relay, *tags_, 0, tags_->size(), 0), tags_->size());
            co_await relay->disconnect();
        });
    }

    static testing::TempDir* dir_;
    static fs::path* input_;
    static std::vector<FlvTag>* tags_;
};
testing::TempDir* RelayE2e::dir_ = nullptr;
fs::path* RelayE2e::input_ = nullptr;
std::vector<FlvTag>* RelayE2e::tags_ = nullptr;

TEST_F(RelayE2e, NginxRecordsWhatTheRelayPublishes) {
    testing::NginxRtmp nginx;
    publish_all(nginx.url("live"), "relay-e2e");
    ASSERT_TRUE(nginx.wait_for_recording("relay-e2e", 10s)) << nginx.error_log();
    expect_decodes_like_input(nginx.recording_path("relay-e2e"), *input_);
}

TEST_F(RelayE2e, NginxBehindTlsRecordsWhatTheRelayPublishes) {
    testing::NginxRtmp nginx(testing::NginxRtmp::Options{.tls = true});
    RelayOptions options;
    options.ca_file = nginx.ca_file().string();
    publish_all(nginx.tls_url("live"), "relay-tls", options);
    ASSERT_TRUE(nginx.wait_for_recording("relay-tls", 10s)) << nginx.error_log();
    expect_decodes_like_input(nginx.recording_path("relay-tls"), *input_);
}

TEST_F(RelayE2e, FfmpegListeningDecodesWhatTheRelayPublishes) {
    const auto port = testing::free_tcp_port();
    const fs::path out = dir_->path() / "ffmpeg-listen.flv";
    testing::ChildProcess ffmpeg({testing::find_program("ffmpeg"), "-hide_banner", "-nostdin", "-loglevel", "warning",
                                  "-listen", "1", "-i", "rtmp://127.0.0.1:" + std::to_string(port) + "/live/key", "-c",
                                  "copy", "-f", "flv", "-y", out.string()});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!port_listening(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(port_listening(port)) << ffmpeg.stderr_text();
    publish_all("rtmp://127.0.0.1:" + std::to_string(port) + "/live", "key");
    EXPECT_TRUE(ffmpeg.wait(20s).has_value()) << ffmpeg.stderr_text();
    expect_decodes_like_input(out, *input_);
}

TEST_F(RelayE2e, KilledTargetIsNoticedAndTheSeriesPublishesAgainOnceItIsBack) {
    logging::LogCapture cap(spdlog::level::info);
    testing::NginxRtmp nginx;
    const auto& tags = *tags_;
    // The stored headers a caller re-sends after a reconnection.
    std::vector<FlvTag> headers;
    for (const auto& t : tags) {
        if (t.type == C::MSG_DATA_AMF0 || (t.type == C::MSG_VIDEO && (*t.body)[1] == 0) ||
            (t.type == C::MSG_AUDIO && (*t.body)[1] == 0))
            headers.push_back(t);
        if (headers.size() == 3) break;
    }
    ASSERT_EQ(headers.size(), 3u);
    double noticed_after = -1;
    test::run_coro(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
            RelayOptions options;
            int attempt = 0;
            options.sleep = [&](double) -> asio::awaitable<void> {
                // The target comes back before the second attempt.
                if (++attempt == 2) nginx.start();
                co_await test::pause_ms(200);
            };
            auto relay = std::make_shared<RelayForwarder>(ex, nginx.url("live"), "killed", 1, options);
            EXPECT_TRUE(co_await relay->connect());
            const std::size_t half = tags.size() / 2;
            EXPECT_EQ(co_await publish_tags(*relay, tags, 0, half, 4.0), half);

            nginx.kill();
            const auto killed = std::chrono::steady_clock::now();
            while (relay->is_connected() && std::chrono::steady_clock::now() - killed < 3s) co_await test::pause_ms(5);
            noticed_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
            EXPECT_FALSE(relay->is_connected());
            EXPECT_TRUE(relay->last_connection_error().has_value());

            EXPECT_TRUE(co_await relay->reconnect());
            EXPECT_EQ(attempt, 2);
            co_await publish_tags(*relay, headers, 0, headers.size(), 0);
            EXPECT_EQ(co_await publish_tags(*relay, tags, half, tags.size(), 4.0), tags.size());
            co_await relay->disconnect();
        },
        120s);
    EXPECT_GE(noticed_after, 0.0);
    EXPECT_LT(noticed_after, 1.0);
    EXPECT_TRUE(cap.contains("Reconnection successful after 2 attempts"));
    ASSERT_TRUE(nginx.wait_for_recording("killed", 10s)) << nginx.error_log();
    const auto probe = testing::ffprobe(nginx.recording_path("killed"));
    ASSERT_TRUE(probe.first("video") && probe.first("audio"));
    EXPECT_EQ(probe.first("video")->codec_name, "h264");
    EXPECT_EQ(probe.first("audio")->codec_name, "aac");
    // The second publish holds the second half: the headers re-sent at 0 fix
    // both bases at 0, so its frames keep their times and end with the input.
    ASSERT_TRUE(probe.duration.has_value());
    EXPECT_NEAR(*probe.duration, 4.0, 0.5);
    const auto video = probe.packets_of("video");
    ASSERT_GT(video.size(), 10u);
    EXPECT_GE(video[1].dts_ms.value_or(0), 1500);
}

// A frozen nginx (SIGSTOP: nothing closes, nothing is read) is named within
// 6 s while the relay goes on sending in real time; it never counts as
// stalled while nginx reads.
#if defined(__SANITIZE_ADDRESS__)
// The ASan stage runs the real-peer tests several times slower and all at
// once; the bound that matters (6 s) is held by the plain build.
constexpr double kStallNoticedWithin = 9.0;
#else
constexpr double kStallNoticedWithin = 6.0;
#endif

TEST_F(RelayE2e, FrozenNginxIsNamedWithinSixSeconds) {
    testing::NginxRtmp nginx;
    const auto& tags = *tags_;
    std::optional<double> stalled_while_reading;
    std::optional<double> noticed_after;
    test::run_coro(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto relay = std::make_shared<RelayForwarder>(ex, nginx.url("app"), "frozen");
            EXPECT_TRUE(co_await relay->connect());
            auto sending = std::make_shared<bool>(true);
            auto done = std::make_shared<bool>(false);
            // The input over and over, its timestamps running on.
            asio::co_spawn(
                ex,
                [relay, sending, done, &tags]() -> asio::awaitable<void> {
                    const auto start = std::chrono::steady_clock::now();
                    const std::int64_t length = tags.back().timestamp + 33;
                    for (std::int64_t round = 0; *sending; ++round) {
                        for (const auto& tag : tags) {
                            if (!*sending || tag.type == C::MSG_DATA_AMF0) continue;
                            const std::int64_t ts = tag.timestamp + round * length;
                            asio::steady_timer t(co_await asio::this_coro::executor,
                                                 start + std::chrono::milliseconds(ts));
                            co_await t.async_wait(asio::use_awaitable);
                            const bool ok = tag.type == C::MSG_VIDEO ? co_await relay->send_video(tag.body, ts)
                                                                     : co_await relay->send_audio(tag.body, ts);
                            if (!ok) *sending = false;
                        }
                    }
                    *done = true;
                },
                asio::detached);
            const auto started = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - started < 6s) {
                if (!stalled_while_reading) stalled_while_reading = relay->stalled_for();
                co_await test::pause_ms(50);
            }
            nginx.freeze();
            const auto frozen = std::chrono::steady_clock::now();
            while (!relay->stalled_for() && std::chrono::steady_clock::now() - frozen < 12s) co_await test::pause_ms(20);
            if (relay->stalled_for()) {
                noticed_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - frozen).count();
            }
            nginx.thaw();
            *sending = false;
            const auto sender_done = [&] { return *done; };
            EXPECT_TRUE(co_await test::until(sender_done, 15s));
            co_await relay->disconnect();
        },
        120s);
    EXPECT_FALSE(stalled_while_reading.has_value());
    ASSERT_TRUE(noticed_after.has_value());
    EXPECT_LT(*noticed_after, kStallNoticedWithin);
}

// nginx's "deny publish" answers the publish with Publish.Start and hangs up:
// every attempt of a reconnection series fails with the refusal, each after
// its wait.
TEST_F(RelayE2e, NginxThatDeniesThePublishFailsEveryAttemptWithTheRefusal) {
    logging::LogCapture cap(spdlog::level::info);
    testing::NginxRtmp nginx;
    std::vector<double> waits;
    test::run_coro(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
            RelayOptions options;
            options.sleep = [&](double seconds) -> asio::awaitable<void> {
                waits.push_back(seconds);
                co_await test::pause_ms(10);
            };
            auto relay = std::make_shared<RelayForwarder>(ex, nginx.url("closed"), "denied", 1, options);
            EXPECT_FALSE(co_await relay->connect());
            const std::string reason = relay->last_connection_error().value_or("");
            EXPECT_TRUE(reason.starts_with("The target refused the stream")) << reason;
            EXPECT_NE(reason.find("Check the stream key"), std::string::npos) << reason;
            EXPECT_FALSE(co_await relay->reconnect());
            EXPECT_EQ(relay->reconnect_attempts(), RelayForwarder::MAX_RECONNECT_ATTEMPTS);
            EXPECT_EQ(relay->last_connection_error().value_or(""), reason);
        },
        120s);
    EXPECT_EQ(waits, (std::vector<double>{2, 4, 8, 16, 30}));
    EXPECT_EQ(cap.count_containing("failed: The target refused the stream"), 5u);
    EXPECT_EQ(cap.count_containing("Connected to Twitch"), 0u);
}

}  // namespace
}  // namespace tarvolin::relay
