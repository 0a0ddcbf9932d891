// The whole road with real peers: ffmpeg publishes to the controller's ingest
// server (built in-process on a free port, settings in a temporary APPDATA),
// the controller delays and forwards to nginx-rtmp, and ffprobe judges what
// nginx recorded.

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log_capture.hpp"
#include "rtmp_server/ingest/ingest_server.hpp"
#include "server/controller/status_report.hpp"
#include "server/controller/stream_controller.hpp"
#include "server/controller/stream_relay.hpp"
#include "support/ffmpeg.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/process.hpp"

namespace tarvolin::controller {

struct ControllerTestAccess {
    // Relays that have entered a link.
    static std::size_t relay_count(StreamController& c) {
        return std::count_if(c.streams_.begin(), c.streams_.end(),
                             [](const auto& s) { return s.second.relay && s.second.relay->link(); });
    }
};

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::FfmpegPublish;
using testing::NginxRtmp;

// Uses the system clock, not the steady one, so that the result can be subtracted from the times
// `line_time` reads out of log lines.
double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Wall seconds of a captured log line ("2026-12-20 19:50:01,123 - ...", local time).
double line_time(const std::string& line) {
    // `strptime` fills the fields down to whole seconds and returns where it stopped, which must
    // be the comma before the milliseconds. For the line above, `atoi` then reads 123 and stops at
    // the space, adding 0.123 s. A line of another shape gives 0, which the caller has to treat as
    // no time.
    std::tm tm{};
    const char* rest = strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (!rest || *rest != ',') return 0;
    // `strptime` does not set this flag. Left at 0 it would claim winter time and put summer log
    // lines an hour off; -1 makes `mktime` work it out from the date.
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm)) + std::atoi(rest + 1) / 1000.0;
}

// Watches a growing FLV file and notes when each coded video frame appeared.
class FlvWatcher {
public:
    explicit FlvWatcher(fs::path path) : path_(std::move(path)) {}

    // Reads what is new; call it often.
    void poll() {
        // The file is opened afresh on each poll, so the watcher may be made before the recording
        // exists and also picks up a file that later takes its place.
        std::ifstream in(path_, std::ios::binary);
        if (!in) return;
        in.seekg(0, std::ios::end);
        const auto size = static_cast<std::size_t>(in.tellg());
        // Tags start at byte 13: the FLV header takes 9 bytes and the first previous-tag-size
        // field 4. A shrinking file is the sign of a replacement, and only the reading position
        // goes back; the frames noted so far stay in the vectors.
        if (size < size_) offset_ = 13;  // a new recording replaced the old one
        size_ = size;
        // Taken once per poll, so frames found together share one time. How finely arrivals are
        // told apart therefore depends on how often the caller polls.
        const double now = wall_now();
        for (;;) {
            // An FLV tag header is 11 bytes: type, three bytes of body size, three of timestamp,
            // one timestamp extension and three of stream id. A short read means the writer has
            // not got that far, and the next poll tries again from the same offset.
            Byte head[12];
            in.seekg(static_cast<std::streamoff>(offset_));
            if (!in.read(reinterpret_cast<char*>(head), 12)) return;
            // The size is 24 bits, high byte first: 00 01 2C is a body of 300 bytes. With the tag
            // at offset 13 the next one starts at 13 + 11 + 300 + 4 = 328.
            const std::size_t body = (std::size_t{head[1]} << 16) | (head[2] << 8) | head[3];
            // nginx may be in the middle of writing this tag. Unless the body and its 4 trailing
            // size bytes lie within the size measured above, the offset stays put, so a
            // half-written frame is neither noted early nor skipped.
            if (offset_ + 11 + body + 4 > size) return;
            if (head[0] == 9 && body >= 2) {
                std::string payload(body, '\0');
                in.seekg(static_cast<std::streamoff>(offset_ + 11));
                in.read(payload.data(), static_cast<std::streamsize>(body));
                // Tag type 9 is video, and for H.264 the second body byte tells the packet kind: 1
                // is a coded picture, 0 the sequence header. Only pictures count as frames here.
                if (payload[1] == 1) {
                    frame_times.push_back(now);
                    frame_payloads.push_back(std::move(payload));
                    // FLV keeps the low 24 bits first and the top 8 bits in a separate byte after
                    // them, hence `head[7]` on top. Bytes 00 03 E8 with extension 00 give 1000 ms.
                    frame_timestamps.push_back((std::int64_t{head[7]} << 24) | (std::int64_t{head[4]} << 16) |
                                               (std::int64_t{head[5]} << 8) | head[6]);
                }
            }
            offset_ += 11 + body + 4;
        }
    }
    // Polls every 5 ms until `frames` video frames were written or the time is up.
    void watch_until(std::size_t frames, std::chrono::milliseconds timeout) {
        // `frames` is the total since the watcher was made, not a number of new ones. Running out
        // of time is not reported, so callers check `frame_times` afterwards.
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (frame_times.size() < frames && std::chrono::steady_clock::now() < until) {
            poll();
            std::this_thread::sleep_for(5ms);
        }
    }
    // Polls every 5 ms for the given time.
    void watch(std::chrono::milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until) {
            poll();
            std::this_thread::sleep_for(5ms);
        }
    }
    // Longest pause between two neighbouring frames that both lie within the window. Frames at
    // 1.00, 1.03 and 1.20 give 0.17. A silence between the last frame and `to` has no closing
    // frame and is not measured, and fewer than two frames give 0.
    double largest_gap(double from, double to) const {
        double gap = 0;
        for (std::size_t i = 1; i < frame_times.size(); ++i) {
            if (frame_times[i - 1] >= from && frame_times[i] <= to) gap = std::max(gap, frame_times[i] - frame_times[i - 1]);
        }
        return gap;
    }

    // The three vectors grow together: index i is the same frame in each, and tests rely on that
    // when they match payloads with arrival times.
    std::vector<double> frame_times;
    // The same frames' tag bodies and FLV timestamps (ms).
    std::vector<std::string> frame_payloads;
    std::vector<std::int64_t> frame_timestamps;

private:
    fs::path path_;
    std::size_t offset_ = 13;
    std::size_t size_ = 0;
};

// A decodable 1280x720 H.264 + AAC recording whose timestamps never go back.
void expect_good_recording(const fs::path& file, int width = 1280, int height = 720, std::size_t min_frames = 60) {
    // A failed ASSERT in here leaves only this helper; the calling test goes on to its next
    // statement. `min_frames` is held against the video packets alone.
    const testing::ProbeResult probe = testing::ffprobe(file);
    const auto* video = probe.first("video");
    const auto* audio = probe.first("audio");
    ASSERT_TRUE(video && audio) << file;
    EXPECT_EQ(video->codec_name, "h264");
    EXPECT_EQ(video->width, width);
    EXPECT_EQ(video->height, height);
    EXPECT_EQ(audio->codec_name, "aac");
    for (const char* type : {"video", "audio"}) {
        const auto packets = probe.packets_of(type);
        if (std::string(type) == "video") {
            EXPECT_GE(packets.size(), min_frames);
        }
        // Starting at -1 lets a first timestamp of 0 pass. Equal neighbours pass too; only a step
        // backwards fails.
        std::int64_t last = -1;
        for (const auto& packet : packets) {
            ASSERT_TRUE(packet.dts_ms) << type;
            EXPECT_GE(*packet.dts_ms, last) << type << " timestamps go back in " << file;
            last = *packet.dts_ms;
        }
    }
}

// Runs the controller on its own loop thread while the test body stays on the main one.
// `start_controller` must come first, since it sets `port_` and starts the thread that `call` and
// `on_loop` wait for; after that, tests reach the controller through those two.
class ControllerE2e : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from here before nginx or APPDATA are touched, but gtest still runs
        // `TearDown`, which is why that checks `controller_` first.
        if (testing::find_program("ffmpeg").empty() || testing::find_program("ffprobe").empty() ||
            !NginxRtmp::available()) {
            GTEST_SKIP() << "ffmpeg, ffprobe or nginx with the RTMP module is missing";
        }
        nginx_ = std::make_unique<NginxRtmp>();
        setenv("APPDATA", appdata_.path().c_str(), 1);
    }
    void TearDown() override {
        if (controller_) {
            // The order matters: stop needs the loop still running, dropping the work guard then
            // lets `run()` return once nothing is left, and only after the join is the controller
            // destroyed, when no handler can be using it.
            on_loop(controller_->stop());
            work_.reset();
            loop_.join();
            controller_.reset();
        }
        unsetenv("APPDATA");
    }

    // Runs a coroutine on the loop thread and blocks the caller until it ends, rethrowing what it
    // threw. Called from the loop thread itself it would wait for ever.
    template <typename T>
    T on_loop(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }
    // Like `on_loop`, for a plain function: its result or exception comes back through the future.
    // The posted handler refers to `task` on this stack, so the wait for the result cannot be
    // dropped.
    template <typename F>
    auto call(F fn) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }
    void start_controller(const Json& settings, ControllerConfig config = {}) {
        fs::create_directories(appdata_.path() / "Tarvolin");
        // Written before the controller is built, so the settings are in place whenever it first
        // reads them. The folder is the temporary APPDATA set in `SetUp`.
        testing::write_file(appdata_.path() / "Tarvolin" / "tarvolin_config.json", settings.dump());
        // Port 0 lets the system pick a free port, so tests do not collide with each other or with
        // a running program. The real number is known only after start, which is why `port_` is
        // asked for last.
        config.ingest_port = 0;
        config.web_port = 0;
        // A mode fault must never reach the real platform ingest.
        if (config.default_ingest_host == ControllerConfig{}.default_ingest_host) config.default_ingest_host = "127.0.0.1:9";
        controller_ = std::make_unique<StreamController>(io_, config);
        // The thread must run before `on_loop` below, which would otherwise block on a loop nobody
        // serves. The work guard keeps `run()` from returning before the first task is posted.
        loop_ = std::thread([this] { io_.run(); });
        on_loop(controller_->start());
        port_ = call([this] { return controller_->ingest_server().local_port(); });
    }
    // nginx names a recording after the stream key, so this key and the default name in
    // `recording()` must stay the same.
    Json custom_settings(const std::string& server) {
        return {{"use_custom_rtmp", true}, {"custom_rtmp_server", server}, {"custom_stream_key", "e2e_key"}};
    }

    std::string mode() {
        return call([this] { return controller_->mode(); });
    }

    // Only describes the publisher; nothing starts until it is passed to `start_ffmpeg_publish`.
    // It copies `port_`, so it is to be called after `start_controller`.
    FfmpegPublish publish(double seconds, int width = 1280, int height = 720) {
        FfmpegPublish p;
        p.port = port_;
        p.key = "obs_key";
        p.width = width;
        p.height = height;
        p.seconds = seconds;
        return p;
    }
    // A timeout is recorded as a failure with nginx's log, but the path is returned all the same
    // and the caller's probe then fails as well.
    fs::path recording(const std::string& name = "e2e_key") {
        EXPECT_TRUE(nginx_->wait_for_recording(name, 20s)) << nginx_->error_log();
        return nginx_->recording_path(name);
    }

    testing::TempDir appdata_;
    std::unique_ptr<NginxRtmp> nginx_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread loop_;
    std::unique_ptr<StreamController> controller_;
    std::uint16_t port_ = 0;
};

TEST_F(ControllerE2e, CustomModeForwardsADecodableStream) {
    start_controller(custom_settings(nginx_->url("live")));
    auto ffmpeg = testing::start_ffmpeg_publish(publish(4));
    ASSERT_EQ(ffmpeg->wait(30s), 0) << ffmpeg->stderr_text();
    expect_good_recording(recording());
}

TEST_F(ControllerE2e, DelaySetBeforePublishingHoldsTheFirstFrameForItsTime) {
    // Created before the controller so that the line marking the start of the video, searched for
    // below, is captured.
    logging::LogCapture logs(spdlog::level::info);
    start_controller(custom_settings(nginx_->url("live")));
    call([this] { controller_->_change_delay(3000); });
    auto ffmpeg = testing::start_ffmpeg_publish(publish(6));
    FlvWatcher watcher(nginx_->recording_path("e2e_key"));
    const auto until = std::chrono::steady_clock::now() + 8s;
    while (watcher.frame_times.empty() && std::chrono::steady_clock::now() < until) {
        watcher.poll();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(watcher.frame_times.empty()) << nginx_->error_log();
    // The arrival of the video sequence header stands for the moment publishing began, because
    // ffmpeg's own start-up time varies. If the line is missing or unreadable this stays 0 and the
    // assertion below stops the test.
    double published = 0;
    for (const auto& record : logs.records()) {
        if (record.message.starts_with("Video sequence header captured")) published = line_time(record.line);
    }
    ASSERT_GT(published, 0);
    EXPECT_NEAR(watcher.frame_times.front() - published, 3.0, 0.25);
    RecordProperty("first_frame_after_s", std::to_string(watcher.frame_times.front() - published));
    ASSERT_EQ(ffmpeg->wait(30s), 0) << ffmpeg->stderr_text();
    expect_good_recording(recording(), 1280, 720, 60);
}

TEST_F(ControllerE2e, DelayIncreaseKeepsTheTargetFedAndSwitchesWhenBuilt) {
    start_controller(custom_settings(nginx_->url("live")));
    auto ffmpeg = testing::start_ffmpeg_publish(publish(9));
    FlvWatcher watcher(nginx_->recording_path("e2e_key"));
    // The target must be fed for a while before the change; a loaded machine starts ffmpeg late.
    watcher.watch_until(31, 15s);
    ASSERT_GT(watcher.frame_times.size(), 30u) << nginx_->error_log();
    const double changed = wall_now();
    call([this] { controller_->_change_delay(2000); });
    // The change returns at once, but the mode is not yet `delayed`: the buffer first has to grow
    // to 2 s while the target goes on receiving frames.
    EXPECT_EQ(mode(), "building_delay");
    std::optional<double> switched;
    const auto until = std::chrono::steady_clock::now() + 5s;
    // The loop runs its full 5 s even after the switch is seen, so that the gap measured below
    // also covers the frames around and after it.
    while (std::chrono::steady_clock::now() < until) {
        watcher.poll();
        if (!switched && mode() == "delayed") switched = wall_now();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(switched);
    // The switch also waits for a keyframe (one a second) to be 2 s old.
    EXPECT_GE(*switched - changed, 1.7);
    // The upper bound is 2 s of building, up to 1 s until a keyframe is old enough, and 0.3 s of
    // slack.
    EXPECT_LE(*switched - changed, 3.3);
    // The window opens half a second before the change, so a stall right at the change has a frame
    // on either side and is counted.
    const double gap = watcher.largest_gap(changed - 0.5, wall_now());
    EXPECT_LE(gap, 0.150);
    RecordProperty("switched_after_s", std::to_string(*switched - changed));
    RecordProperty("largest_gap_s", std::to_string(gap));
    ASSERT_EQ(ffmpeg->wait(30s), 0) << ffmpeg->stderr_text();
    expect_good_recording(recording());
}

TEST_F(ControllerE2e, SkipToLiveEndsInAGoodRecording) {
    start_controller(custom_settings(nginx_->url("live")));
    call([this] { controller_->_change_delay(1500); });
    auto ffmpeg = testing::start_ffmpeg_publish(publish(6));
    // Long enough for ffmpeg to start and the 1.5 s delay to fill, so the skip has buffered media
    // to jump over.
    std::this_thread::sleep_for(3500ms);
    call([this] { controller_->_goto_live(); });
    EXPECT_EQ(mode(), "live");
    ASSERT_EQ(ffmpeg->wait(30s), 0) << ffmpeg->stderr_text();
    expect_good_recording(recording());
}

TEST_F(ControllerE2e, TargetRestartMidStreamIsRebuilt) {
    logging::LogCapture logs(spdlog::level::info);
    start_controller(custom_settings(nginx_->url("live")));
    auto ffmpeg = testing::start_ffmpeg_publish(publish(12));
    // The target is killed after about 3 s and back half a second later, leaving most of the 12 s
    // for the reconnection and a new stretch of recording.
    std::this_thread::sleep_for(3s);
    nginx_->kill();
    std::this_thread::sleep_for(500ms);
    nginx_->start();
    ASSERT_EQ(ffmpeg->wait(40s), 0) << ffmpeg->stderr_text();
    EXPECT_TRUE(logs.contains("Successfully reconnected (stream: stream_1)"));
    expect_good_recording(recording(), 1280, 720, 30);
}

// The target is down when the publisher starts and up 6 s later: the openings
// retried after 2 and 4 s fail, the one after the next pause (8 s) at the
// latest reaches it.
TEST_F(ControllerE2e, TargetDownAtTheStartIsReachedSoonAfterItComesUp) {
    logging::LogCapture logs(spdlog::level::info);
    nginx_->kill();
    start_controller(custom_settings(nginx_->url("live")));
    const auto published = std::chrono::steady_clock::now();
    // Counted from the first failure, openings come at about 0, 2, 6 and 14 s. Publishing for 20 s
    // leaves some seconds of media after even the last of these, enough for the 30 frames asked
    // for at the end.
    auto ffmpeg = testing::start_ffmpeg_publish(publish(20));
    const auto until = published + 15s;
    // Either message may report the failed opening. Waiting for it keeps the retry assertion below
    // from running before ffmpeg has even connected.
    while (!logs.contains("Failed to connect (stream: stream_1)") &&
           logs.count_containing("Error connecting (stream: stream_1)") == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(logs.contains("Retrying the forwarding connection in 2s (retry 1, stream: stream_1)"));
    std::this_thread::sleep_until(published + 6s);
    const double up = wall_now();
    nginx_->start();
    FlvWatcher watcher(nginx_->recording_path("e2e_key"));
    watcher.watch_until(1, 15s);
    ASSERT_FALSE(watcher.frame_times.empty()) << nginx_->error_log();
    const double after_up = watcher.frame_times.front() - up;
    // The worst case is a target that comes up just after an attempt failed: the whole 8 s pause,
    // plus half a second to connect and write a frame.
    EXPECT_LE(after_up, 8.5);
    RecordProperty("first_frame_after_target_up_s", std::to_string(after_up));
    std::printf("first frame reached the target %.3f s after it came up\n", after_up);
    ASSERT_EQ(ffmpeg->wait(40s), 0) << ffmpeg->stderr_text();
    expect_good_recording(recording(), 1280, 720, 30);
}

TEST_F(ControllerE2e, DirectModeForwardsToTheIngestAppWithThePublishersKey) {
    logging::LogCapture logs(spdlog::level::info);
    ControllerConfig config;
    // Empty settings leave the controller in the direct mode, whose target is this host.
    // `start_controller` replaces only the default value, so nginx's address stays.
    config.default_ingest_host = "127.0.0.1:" + std::to_string(nginx_->port());
    start_controller(Json::object(), config);
    auto ffmpeg = testing::start_ffmpeg_publish(publish(7));
    std::this_thread::sleep_for(2s);
    const fs::path pulled = appdata_.path() / "pulled.flv";
    // Plays the stream back from nginx while it is still being published: 3 s starting about 2 s
    // into a 7 s broadcast. Copying without re-encoding means the probe judges the packets as they
    // were forwarded.
    const auto pull = testing::run_program({testing::find_program("ffmpeg"), "-hide_banner", "-nostdin", "-loglevel",
                                            "error", "-i", nginx_->url("app") + "/obs_key", "-t", "3", "-c", "copy",
                                            "-f", "flv", pulled.string()},
                                           30s);
    EXPECT_EQ(pull.status, 0) << pull.err;
    ASSERT_EQ(ffmpeg->wait(30s), 0) << ffmpeg->stderr_text();
    expect_good_recording(pulled, 1280, 720, 30);
    EXPECT_TRUE(logs.contains("Metadata sent successfully (stream: stream_1)"));
    EXPECT_TRUE(logs.contains("Connecting to forwarding target: rtmp://127.0.0.1:" + std::to_string(nginx_->port()) +
                              "/app (stream: stream_1, orientation: horizontal, rtmp_stream_id: 1, "
                              "is_twitch_direct=True)"));
}

TEST_F(ControllerE2e, TwoPublishersGetTwoRelays) {
    // Give this nginx the two applications a multistreaming service has.
    const fs::path conf = nginx_->record_dir().parent_path() / "nginx.conf";
    std::string text = testing::read_file(conf);
    std::string apps;
    for (const char* app : {"horizontal", "vertical"}) {
        fs::create_directories(nginx_->record_dir() / app);
        apps += std::string("    application ") + app + " {\n      live on;\n      record all;\n      record_path " +
                (nginx_->record_dir() / app).string() + ";\n    }\n";
    }
    // Replacing zero characters inserts the new blocks in front of the existing application. If
    // the configuration text had no such line, `replace` would throw instead of writing a broken
    // file.
    text.replace(text.find("    application app {"), 0, apps);
    // nginx reads its configuration when it starts, so it is down while the file is rewritten and
    // comes up with both applications.
    nginx_->kill();
    testing::write_file(conf, text);
    nginx_->start();

    ControllerConfig config;
    // With this suffix the loopback target is treated as a multistreaming service: each stream
    // goes to the application for its orientation rather than to the configured `live`.
    config.multistream_domain_suffix = "127.0.0.1";
    start_controller(custom_settings(nginx_->url("live")), config);
    auto wide = testing::start_ffmpeg_publish(publish(4));
    auto tall = testing::start_ffmpeg_publish(publish(4, 720, 1280));
    const auto until = std::chrono::steady_clock::now() + 15s;
    // Both relays have to be open at the same time, so they are counted while the publishers still
    // run; after they end the count would fall again.
    while (call([this] { return ControllerTestAccess::relay_count(*controller_); }) < 2u &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(call([this] { return ControllerTestAccess::relay_count(*controller_); }), 2u);
    ASSERT_EQ(wide->wait(30s), 0) << wide->stderr_text();
    ASSERT_EQ(tall->wait(30s), 0) << tall->stderr_text();
    std::this_thread::sleep_for(1s);
    // Both streams carry the same key, so the files share a name and only the application's
    // directory tells them apart.
    expect_good_recording(nginx_->record_dir() / "horizontal" / "e2e_key.flv", 1280, 720, 30);
    expect_good_recording(nginx_->record_dir() / "vertical" / "e2e_key.flv", 720, 1280, 30);
}

// Two canvases on one custom target: with a key per stream both reach it.
TEST_F(ControllerE2e, TwoCanvasesWithAKeyEachBothReachTheCustomTarget) {
    Json settings = custom_settings(nginx_->url("live"));
    // Different keys give different recordings on the single target, so neither stream is turned
    // away and each file can be checked for its own picture size.
    settings["custom_stream_keys"] = {{"1", "wide_key"}, {"2", "tall_key"}};
    start_controller(settings);
    auto wide = testing::start_ffmpeg_publish(publish(4));
    auto tall = testing::start_ffmpeg_publish(publish(4, 720, 1280));
    ASSERT_EQ(wide->wait(30s), 0) << wide->stderr_text();
    ASSERT_EQ(tall->wait(30s), 0) << tall->stderr_text();
    std::this_thread::sleep_for(1s);
    expect_good_recording(recording("wide_key"), 1280, 720, 30);
    expect_good_recording(recording("tall_key"), 720, 1280, 30);
}

// With the one custom key the target takes only the first canvas; the
// second one's refusal shows in the status.
TEST_F(ControllerE2e, SecondCanvasOnTheOneKeyShowsItsRefusal) {
    start_controller(custom_settings(nginx_->url("live")));
    auto wide = testing::start_ffmpeg_publish(publish(8));
    // The head start makes the wide stream the first entry in the status and the one that holds
    // the key when the tall one asks for it.
    std::this_thread::sleep_for(1s);
    auto tall = testing::start_ffmpeg_publish(publish(8, 720, 1280));
    auto status = [this] {
        return call([this] {
            // Fresh counters for each report, so no report builds on an earlier one. It is put
            // together on the loop because the inputs come from live controller state.
            std::optional<ForwardCounters> last;
            std::int64_t gap = 0;
            return build_status_report(controller_->status_inputs(), last, gap);
        });
    };
    Json reply;
    const auto until = std::chrono::steady_clock::now() + 15s;
    // The size is checked before index 1 is used: on a non-const JSON array, indexing past the end
    // would append a null entry and falsify the count asserted below.
    do {
        std::this_thread::sleep_for(100ms);
        reply = status();
    } while (!(reply["streams"].size() == 2 && reply["streams"][1]["last_connection_error"].is_string()) &&
             std::chrono::steady_clock::now() < until);
    ASSERT_EQ(reply["streams"].size(), 2u) << reply.dump();
    EXPECT_EQ(reply["is_forwarding"], true) << reply.dump();
    EXPECT_EQ(reply["streams"][0]["is_forwarding"], true) << reply.dump();
    const Json& second = reply["streams"][1];
    EXPECT_EQ(second["is_forwarding"], false) << reply.dump();
    ASSERT_TRUE(second["last_connection_error"].is_string()) << reply.dump();
    EXPECT_NE(second["last_connection_error"].get<std::string>().find("Already publishing"), std::string::npos)
        << reply.dump();
    // A refused stream is not given up: the status also tells when its next opening is due.
    EXPECT_TRUE(second["next_attempt_in_seconds"].is_number()) << reply.dump();
    std::printf("second canvas on the one key: %s\n", second.dump().c_str());
    // Both publishers must end normally, so the refusal at the target has not cut off the second
    // one's connection to the ingest server.
    ASSERT_EQ(wide->wait(30s), 0) << wide->stderr_text();
    ASSERT_EQ(tall->wait(30s), 0) << tall->stderr_text();
}

// Lines that `ffmpeg -v error` prints while decoding a whole recording.
std::size_t decode_error_lines(const fs::path& file) {
    // The encoder side in the source's time base also reports pictures
    // presented out of order.
    const auto run = testing::run_program({testing::find_program("ffmpeg"), "-hide_banner", "-nostdin", "-v", "error",
                                           "-i", file.string(), "-enc_time_base:v", "-1", "-f", "null", "-"},
                                          60s);
    std::size_t lines = 0;
    std::istringstream text(run.err);
    for (std::string line; std::getline(text, line);) {
        if (line.empty()) continue;
        ++lines;
        std::printf("ffmpeg on the recording: %s\n", line.c_str());  // names what a failing count counted
    }
    return lines;
}

// A whole broadcast as a streamer runs it: a 5 s delay, raised to 10 s, cut
// to 2 s, a skip to live, 3 s again, then the publisher stops. ffmpeg (a
// keyframe every 2 s) keeps its own copy of what it sent; each video frame
// that reaches nginx's recording is matched with it by payload, so its
// arrival tells how late viewers saw it.
TEST_F(ControllerE2e, ViewersKeepTheDelayThroughItsChangesAndSeeTheEnd) {
    start_controller(custom_settings(nginx_->url("live")));
    call([this] { controller_->_change_delay(5000); });
    FfmpegPublish sent_publish = publish(32);
    sent_publish.gop = 60;
    sent_publish.copy_to = appdata_.path() / "sent.flv";
    auto ffmpeg = testing::start_ffmpeg_publish(sent_publish);
    FlvWatcher target(nginx_->recording_path("e2e_key"));
    target.watch_until(1, 20s);
    ASSERT_FALSE(target.frame_times.empty()) << nginx_->error_log();

    target.watch(3s);
    const double raised = wall_now();
    call([this] { controller_->_change_delay(10000); });
    target.watch(9s);  // 5 s build, then the wait for a keyframe 10 s old
    // Taken before the new delay is set, so that frames let go by the cut to 2 s fall outside the
    // window measured for the raise.
    const double cut = wall_now();
    EXPECT_EQ(mode(), "delayed");
    call([this] { controller_->_change_delay(2000); });
    target.watch(3s);
    call([this] { controller_->_goto_live(); });
    target.watch(1s);
    // By now roughly 21 of the 32 s are published: 5 s until the first frame aired, then 3 + 9 + 3
    // + 1. The rest runs with this delay, which makes the end of the broadcast wait in the buffer
    // when the publisher stops.
    call([this] { controller_->_change_delay(3000); });
    while (ffmpeg->running()) target.watch(100ms);
    const double stopped = wall_now();
    ASSERT_EQ(ffmpeg->wait(5s), 0) << ffmpeg->stderr_text();
    target.watch(6s);  // the last 3 s drain
    const fs::path recorded = recording();

    // The copy is complete, so one poll reads all of it. Only its payloads and timestamps mean
    // anything; the arrival times are all the moment of this poll.
    FlvWatcher sent(sent_publish.copy_to);
    sent.poll();
    ASSERT_FALSE(sent.frame_payloads.empty());
    // Matching by payload works because the controller forwards picture data unchanged. It also
    // avoids comparing timestamps, which the relay counts from its own origin. Of two identical
    // payloads `emplace` keeps the first.
    std::map<std::string, std::int64_t> sent_pts;
    for (std::size_t i = 0; i < sent.frame_payloads.size(); ++i) sent_pts.emplace(sent.frame_payloads[i], sent.frame_timestamps[i]);
    // When a frame aired, against when it was sent: the publisher's clock is
    // placed by the frames aired before the raise, which left exactly 5 s late.
    std::vector<std::pair<double, double>> aired;  // (arrival, arrival - pts)
    for (std::size_t i = 0; i < target.frame_payloads.size(); ++i) {
        const auto pts = sent_pts.find(target.frame_payloads[i]);
        ASSERT_NE(pts, sent_pts.end()) << "a frame nobody sent";
        // The second value still contains the unknown wall time of timestamp 0. A frame of
        // timestamp 2.0 s that arrives at 1007.0 gives 1005.0.
        aired.emplace_back(target.frame_times[i], target.frame_times[i] - pts->second / 1000.0);
    }
    std::vector<double> before_raise;
    for (const auto& [at, late] : aired) {
        if (at < raised) before_raise.push_back(late);
    }
    ASSERT_GT(before_raise.size(), 30u);
    // The same measure before the raise shows the method's own spread.
    const double least_before_raise = *std::min_element(before_raise.begin(), before_raise.end());
    std::nth_element(before_raise.begin(), before_raise.begin() + before_raise.size() / 2, before_raise.end());
    // The median is used so that a few late polls do not move the base. With a median of 1005.0
    // timestamp 0 lies at 1000.0, and a later frame whose value is 1010.1 was aired 10.1 s late.
    const double sent_base = before_raise[before_raise.size() / 2] - 5.0;
    // The window includes the time in which the longer delay is still being built, when frames go
    // on airing 5 s late. The floor to hold is therefore the old delay, not 10 s.
    double least_after_raise = 1e9;
    for (const auto& [at, late] : aired) {
        if (at >= raised && at < cut) least_after_raise = std::min(least_after_raise, late - sent_base);
    }
    std::int64_t last_aired = 0;
    // Each payload was found in the map above, so this lookup adds no entries.
    for (const auto& payload : target.frame_payloads) last_aired = std::max(last_aired, sent_pts[payload]);
    const std::int64_t last_sent = *std::max_element(sent.frame_timestamps.begin(), sent.frame_timestamps.end());
    const double end_missing_s = (last_sent - last_aired) / 1000.0;
    const std::size_t errors = decode_error_lines(recorded);

    RecordProperty("least_delay_after_raise_s", std::to_string(least_after_raise));
    RecordProperty("least_delay_before_raise_s", std::to_string(least_before_raise - sent_base));
    RecordProperty("decode_error_lines", std::to_string(errors));
    RecordProperty("end_missing_s", std::to_string(end_missing_s));
    std::printf("least delay before the raise (at 5 s): %.3f s\n", least_before_raise - sent_base);
    std::printf("least delay after the raise: %.3f s; ffmpeg -v error lines: %zu; end of the broadcast missing: "
                "%.3f s (of %.1f s published; the target's last frame came %.2f s after the publisher stopped)\n",
                least_after_raise, errors, end_missing_s, last_sent / 1000.0, target.frame_times.back() - stopped);
    EXPECT_GE(least_after_raise, 4.9);  // the measurement itself is good to some 50 ms
    // The cut and the skip both leave frames out. The decoder stays quiet only if the stream
    // resumes where no omitted picture is referred to.
    EXPECT_EQ(errors, 0u);
    // Both timestamps are whole milliseconds, so equal ones give exactly 0: the very last frame
    // sent must have reached the recording.
    EXPECT_EQ(end_missing_s, 0.0);
    expect_good_recording(recorded);
}

// Publishers as they come: libx264 defaults (B-frames, a keyframe every 250
// frames, 8.3 s at 30 fps), small pictures so that a loaded machine keeps up.
FfmpegPublish x264_defaults(FfmpegPublish p, const fs::path& copy_to = {}) {
    p.width = 640;
    p.height = 360;
    p.x264_defaults = true;
    p.copy_to = copy_to;
    return p;
}

// A 10 s delay holds a keyframe 12.5 s into the broadcast (the one at 8.3 s):
// the skip goes on from it at once, so the picture never stands still.
TEST_F(ControllerE2e, SkipToLiveGoesOnFromTheNewestKeyframeHeld) {
    start_controller(custom_settings(nginx_->url("live")));
    call([this] { controller_->_change_delay(10000); });
    auto ffmpeg = testing::start_ffmpeg_publish(x264_defaults(publish(22)));
    FlvWatcher target(nginx_->recording_path("e2e_key"));
    target.watch_until(1, 25s);
    ASSERT_FALSE(target.frame_times.empty()) << nginx_->error_log();
    target.watch(2500ms);
    const double skipped = wall_now();
    call([this] { controller_->_goto_live(); });
    target.watch(3s);
    while (ffmpeg->running()) target.watch(100ms);
    // From each frame shown around the skip to the next one, wherever it falls.
    double dark = 0;
    for (std::size_t i = 1; i < target.frame_times.size(); ++i) {
        const double shown = target.frame_times[i - 1];
        if (shown >= skipped - 1.0 && shown <= skipped + 3.0) dark = std::max(dark, target.frame_times[i] - shown);
    }
    ASSERT_EQ(ffmpeg->wait(5s), 0) << ffmpeg->stderr_text();
    const fs::path recorded = recording();
    const std::size_t errors = decode_error_lines(recorded);
    RecordProperty("skip_longest_dark_s", std::to_string(dark));
    std::printf("skip with a keyframe held: longest stretch with no picture at the target %.3f s "
                "(a frame interval is 0.033 s); ffmpeg -v error lines: %zu\n",
                dark, errors);
    EXPECT_LE(dark, 0.25);  // two frame intervals, and room for a loaded machine
    EXPECT_EQ(errors, 0u);
    expect_good_recording(recorded, 640, 360, 300);
}

// A publisher's reconnect 2 s into the drain of a 10 s delay: one ffmpeg
// stops, another publishes 2 s later. The drain airs to its end, the
// new broadcast follows on the same connection (one recording), and the
// target is silent only about as long as the publisher was away.
TEST_F(ControllerE2e, PublisherBackWithinTheDrainFollowsItOnTheSameConnection) {
    logging::LogCapture logs;
    start_controller(custom_settings(nginx_->url("live")));
    call([this] { controller_->_change_delay(10000); });
    const FfmpegPublish first = x264_defaults(publish(14), appdata_.path() / "first.flv");
    const FfmpegPublish second = x264_defaults(publish(12), appdata_.path() / "second.flv");
    FlvWatcher target(nginx_->recording_path("e2e_key"));
    // When the ingest took in video frames (its count moved).
    std::vector<double> taken_in;
    std::int64_t ingest_frames = 0;
    auto watch = [&](std::chrono::milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        do {
            target.poll();
            const std::int64_t count = call([this] { return controller_->status_inputs().ingest.video_frames; });
            if (count != ingest_frames) taken_in.push_back(wall_now());
            ingest_frames = count;
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < until);
    };
    auto ffmpeg = testing::start_ffmpeg_publish(first);
    while (ffmpeg->running()) watch(100ms);
    ASSERT_EQ(ffmpeg->wait(5s), 0) << ffmpeg->stderr_text();
    watch(2s);
    ffmpeg = testing::start_ffmpeg_publish(second);
    while (ffmpeg->running()) watch(100ms);
    ASSERT_EQ(ffmpeg->wait(5s), 0) << ffmpeg->stderr_text();
    watch(12s);  // the second drain
    const fs::path recorded = recording();
    watch(0ms);
    ASSERT_FALSE(target.frame_times.empty()) << nginx_->error_log();

    double left = 0, back = 0;
    for (const auto& record : logs.records()) {
        if (record.message == "OBS disconnected (stream: stream_1)") left = line_time(record.line);
        if (record.message.starts_with("Video sequence header captured") &&
            record.message.ends_with("stream: stream_2)")) {
            back = line_time(record.line);
        }
    }
    ASSERT_GT(left, 0);
    ASSERT_GT(back, left);
    // How long the publisher was away: from the last video the ingest took in
    // to the first coded frame after the new stream's sequence header (the
    // encoder's lookahead holds its first frames back for a while).
    const auto header = std::find_if(taken_in.begin(), taken_in.end(), [&](double t) { return t >= back - 0.02; });
    ASSERT_TRUE(header != taken_in.begin() && header != taken_in.end() && header + 1 != taken_in.end());
    const double away = *(header + 1) - *(header - 1);
    const double silent = target.largest_gap(0, 1e12);

    // Each frame sent, matched in order with what the target recorded.
    FlvWatcher sent_first(first.copy_to), sent_second(second.copy_to);
    sent_first.poll();
    sent_second.poll();
    ASSERT_FALSE(sent_first.frame_payloads.empty());
    ASSERT_FALSE(sent_second.frame_payloads.empty());
    std::vector<std::string> sent = sent_first.frame_payloads;
    sent.insert(sent.end(), sent_second.frame_payloads.begin(), sent_second.frame_payloads.end());
    std::size_t next = 0, missing_first = 0, missing_second = 0;
    for (const std::string& payload : target.frame_payloads) {
        while (next < sent.size() && sent[next] != payload) {
            ++(next < sent_first.frame_payloads.size() ? missing_first : missing_second);
            ++next;
        }
        ASSERT_LT(next, sent.size()) << "a frame nobody sent, or out of order";
        ++next;
    }
    for (; next < sent.size(); ++next) ++(next < sent_first.frame_payloads.size() ? missing_first : missing_second);
    const double fps = 30.0;
    const std::size_t errors = decode_error_lines(recorded);
    RecordProperty("reconnect_away_s", std::to_string(away));
    RecordProperty("reconnect_publisher_connection_away_s", std::to_string(back - left));
    RecordProperty("reconnect_target_silent_s", std::to_string(silent));
    RecordProperty("reconnect_first_never_aired_s", std::to_string(missing_first / fps));
    RecordProperty("reconnect_second_never_aired_s", std::to_string(missing_second / fps));
    std::printf("reconnect 2 s into a 10 s drain: publisher away %.3f s (no video frame taken in; %.3f s from "
                "its departure to its return's sequence header), target silent %.3f s; never aired: first broadcast %.3f s, second "
                "%.3f s; ffmpeg -v error lines: %zu\n",
                away, back - left, silent, missing_first / fps, missing_second / fps, errors);
    EXPECT_TRUE(logs.contains("Forwarding continues on the connection of stream stream_1 (stream: stream_2)"));
    EXPECT_EQ(missing_first, 0u);
    EXPECT_EQ(missing_second, 0u);
    EXPECT_LE(silent, away + 0.5);
    EXPECT_EQ(errors, 0u);
    expect_good_recording(recorded, 640, 360, 600);
}

// One FLV tag of a file: type (8 audio, 9 video), timestamp in ms, body.
struct FlvTag {
    int type = 0;
    std::int64_t ts = 0;
    std::string body;
};

std::vector<FlvTag> flv_media_tags(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<FlvTag> tags;
    const auto byte = [&data](std::size_t at) { return static_cast<std::int64_t>(static_cast<unsigned char>(data[at])); };
    for (std::size_t at = 13; at + 11 <= data.size();) {
        const std::size_t body = static_cast<std::size_t>((byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3));
        if (at + 11 + body > data.size()) break;
        const int type = static_cast<int>(byte(at));
        // Coded frames only: sequence headers are sent again at every opening.
        if ((type == 8 || type == 9) && body >= 2 && data[at + 12] == 1) {
            const std::int64_t ts = (byte(at + 7) << 24) | (byte(at + 4) << 16) | (byte(at + 5) << 8) | byte(at + 6);
            tags.push_back({type, ts, data.substr(at + 11, body)});
        }
        at += 11 + body + 4;
    }
    return tags;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

struct CutsPublisher {
    const char* name;
    bool gstreamer;  // else ffmpeg
};

void PrintTo(const CutsPublisher& p, std::ostream* os) { *os << p.name; }

class ControllerCutsE2e : public ControllerE2e, public ::testing::WithParamInterface<CutsPublisher> {
protected:
    // Publishes for `seconds` with B-frames and a keyframe every 2 s,
    // keeping a copy of what was sent.
    std::unique_ptr<testing::ChildProcess> start_publisher(double seconds, const fs::path& copy) {
        if (!GetParam().gstreamer) {
            FfmpegPublish p = publish(seconds, 640, 360);
            p.x264_defaults = true;  // B-frames, no zero-latency tuning
            p.gop = 60;
            p.copy_to = copy;
            return testing::start_ffmpeg_publish(p);
        }
        const std::string gst = testing::find_program("gst-launch-1.0");
        if (gst.empty()) return nullptr;
        const std::string url = "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/obs_key";
        const int frames = static_cast<int>(seconds * 30);
        const int audio_frames = static_cast<int>(seconds * 44100 / 1024);
        return std::make_unique<testing::ChildProcess>(std::vector<std::string>{
            gst, "-q", "-e", "videotestsrc", "is-live=true", "pattern=ball", "num-buffers=" + std::to_string(frames),
            "!", "video/x-raw,width=640,height=360,framerate=30/1", "!", "x264enc", "bframes=2", "key-int-max=60",
            "!", "h264parse", "!", "flvmux", "name=mux", "streamable=true", "!", "tee", "name=t", "!", "queue", "!",
            "rtmp2sink", "location=" + url, "t.", "!", "queue", "!", "filesink", "location=" + copy.string(),
            "audiotestsrc", "is-live=true", "wave=white-noise", "samplesperbuffer=1024",
            "num-buffers=" + std::to_string(audio_frames), "!", "audio/x-raw,rate=44100,channels=2", "!",
            "audioconvert", "!", "voaacenc", "!", "aacparse", "!", "mux."});
    }
};

// A broadcast with B-frames through 12 cuts: from delay 0, raises (each ends
// in a switch that replays a held keyframe), decreases and skips to live,
// then the publisher stops. Every audio and video frame the target recorded
// is matched by payload with the publisher's own copy: after the last cut
// audio and video keep the spacing the publisher gave them, the recording
// decodes without a complaint (pictures in order), and at delay 0 the target
// got the broadcast from its first keyframe on.
TEST_P(ControllerCutsE2e, TwelveCutsKeepLipsInSyncAndPicturesInOrder) {
    if (GetParam().gstreamer && testing::find_program("gst-launch-1.0").empty()) GTEST_SKIP() << "no gst-launch-1.0";
    start_controller(custom_settings(nginx_->url("live")));
    const fs::path sent_copy = appdata_.path() / "sent.flv";
    auto publisher = start_publisher(49, sent_copy);
    ASSERT_TRUE(publisher);
    FlvWatcher target(nginx_->recording_path("e2e_key"));
    target.watch_until(1, 20s);
    ASSERT_FALSE(target.frame_times.empty()) << nginx_->error_log() << publisher->stderr_text();
    target.watch(3s);
    struct Cut {
        long long delay_ms;  // -1: skip to live
        double wait_s;
    };
    const Cut cuts[] = {{2000, 4.5}, {4000, 6.5}, {1000, 1.5}, {-1, 2.5}, {3000, 5.5}, {1500, 1.5},
                        {-1, 2.5},   {2500, 5.0}, {500, 1.5},  {2000, 4.5}, {-1, 2.5}, {1500, 6.0}};
    for (const Cut& cut : cuts) {
        if (cut.delay_ms < 0) call([this] { controller_->_goto_live(); });
        else call([this, &cut] { controller_->_change_delay(cut.delay_ms); });
        target.watch(std::chrono::milliseconds(static_cast<int>(cut.wait_s * 1000)));
    }
    const auto ended = publisher->wait(30s);
    ASSERT_TRUE(ended && *ended == 0) << publisher->stderr_text();
    const fs::path recorded = recording();

    const std::vector<FlvTag> sent = flv_media_tags(sent_copy);
    const std::vector<FlvTag> aired = flv_media_tags(recorded);
    ASSERT_GT(sent.size(), 1000u);
    ASSERT_GT(aired.size(), 500u);
    std::map<std::string, const FlvTag*> by_payload;
    std::set<std::string> twice;
    for (const FlvTag& tag : sent) {
        if (!by_payload.emplace(tag.body, &tag).second) twice.insert(tag.body);
    }
    // Shifts (recorded minus sent timestamp) of the frames recorded in the
    // last 2 s, well after the last cut; and which sent frames arrived.
    std::vector<double> video_shift, audio_shift;
    std::set<const FlvTag*> arrived;
    const std::int64_t last_ts = aired.back().ts;
    for (const FlvTag& tag : aired) {
        const auto it = by_payload.find(tag.body);
        if (it == by_payload.end() || twice.count(tag.body)) continue;
        arrived.insert(it->second);
        if (tag.ts < last_ts - 2000) continue;
        (tag.type == 9 ? video_shift : audio_shift).push_back(static_cast<double>(tag.ts - it->second->ts));
    }
    ASSERT_GT(video_shift.size(), 20u);
    ASSERT_GT(audio_shift.size(), 20u);
    const double av_offset_ms = median(audio_shift) - median(video_shift);
    // Delay 0 until the first cut: everything from the first keyframe on,
    // over the stream's first 2.5 s.
    std::int64_t first_key = -1;
    for (const FlvTag& tag : sent) {
        if (tag.type == 9 && (static_cast<unsigned char>(tag.body[0]) >> 4) == 1) {
            first_key = tag.ts;
            break;
        }
    }
    ASSERT_GE(first_key, 0);
    std::size_t opening_sent = 0, opening_aired = 0;
    for (const FlvTag& tag : sent) {
        if (tag.ts < first_key || tag.ts >= first_key + 2500 || twice.count(tag.body)) continue;
        ++opening_sent;
        opening_aired += arrived.count(&tag);
    }
    const double delivered = 100.0 * static_cast<double>(opening_aired) / static_cast<double>(opening_sent);
    const std::size_t errors = decode_error_lines(recorded);

    RecordProperty("av_offset_after_last_cut_ms", std::to_string(av_offset_ms));
    RecordProperty("decode_error_lines", std::to_string(errors));
    RecordProperty("delivered_at_delay_0_percent", std::to_string(delivered));
    std::printf("%s: A/V offset after the last cut %.0f ms; ffmpeg -v error lines: %zu; delivered at delay 0 from "
                "the first keyframe: %.1f %% (%zu of %zu)\n",
                GetParam().name, av_offset_ms, errors, delivered, opening_aired, opening_sent);
    EXPECT_LE(std::abs(av_offset_ms), 23.0);
    EXPECT_EQ(errors, 0u);
    EXPECT_GE(delivered, 99.0);
    expect_good_recording(recorded, 640, 360);
}

INSTANTIATE_TEST_SUITE_P(Publishers, ControllerCutsE2e,
                         ::testing::Values(CutsPublisher{"ffmpeg_x264_defaults", false},
                                           CutsPublisher{"gstreamer_x264enc_bframes_2", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvolin::controller
