// The settings routes of a running tarvolin-server against real peers: the
// forwarding target set over HTTP carries an ffmpeg publish to nginx-rtmp,
// in the custom mode and in the Twitch direct mode, the settings survive a
// restart, and no key ever shows in clear in the settings file or the log.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings_test_folder.hpp"
#include "support/ffmpeg.hpp"
#include "support/http_client.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/process.hpp"

namespace tarvolin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

constexpr unsigned short kWebPort = 3000;
constexpr unsigned short kIngestPort = 1935;

// tarvolin-server with its settings (and logs) in a folder of the test.
class Server {
public:
    Server(const SettingsFolder& folder, const fs::path& log_dir) {
        ChildProcess::Options options;
        options.env_set["APPDATA"] = folder.appdata().string();
        fs::create_directories(log_dir);
        options.output_dir = log_dir;
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{(build_dir() / "server" / "tarvolin-server").string()}, options);
        if (!wait_for_tcp(kWebPort, 15s) || !wait_for_tcp(kIngestPort, 15s)) {
            ADD_FAILURE() << "tarvolin-server did not come up: " << process_->stderr_text();
        }
    }
    ~Server() { stop(); }
    void stop() {
        if (!process_) return;
        process_->signal(SIGINT);  // Ctrl+C: the console server shuts down in order
        if (!process_->wait(10s)) process_->stop();
        log_ += process_->stdout_text() + process_->stderr_text();
        process_.reset();
        EXPECT_TRUE(tcp_port_closed(kWebPort));
    }
    const std::string& log() const { return log_; }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string log_;
};

json post(const std::string& path, const json& body) {
    auto reply = http_post(kWebPort, path, body.dump(), {{"Content-Type", "application/json"}});
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    return json::parse(reply.body);
}

json get(const std::string& path) {
    auto reply = http_get(kWebPort, path);
    EXPECT_EQ(reply.status, 200) << path;
    return json::parse(reply.body);
}

// Records what nginx relays under app/name for a while, then probes it.
std::optional<ProbeResult> watch(const NginxRtmp& nginx, const std::string& app, const std::string& name,
                                 const fs::path& out, const std::function<void()>& while_watching) {
    ChildProcess reader({find_program("ffmpeg"), "-hide_banner", "-loglevel", "error", "-rw_timeout", "20000000",
                         "-i", nginx.url(app) + "/" + name, "-t", "3", "-c", "copy", "-y", out.string()});
    std::this_thread::sleep_for(500ms);  // the player waits for the stream to appear
    while_watching();
    if (!reader.wait(30s)) {
        reader.stop();
        return std::nullopt;
    }
    if (!fs::exists(out)) return std::nullopt;
    return ffprobe(out);
}

void publish(const std::string& key) {
    FfmpegPublish options;
    options.key = key;
    options.seconds = 6.0;
    options.width = 640;
    options.height = 360;
    auto ffmpeg = start_ffmpeg_publish(options);
    auto status = ffmpeg->wait(40s);
    EXPECT_TRUE(status.has_value()) << "ffmpeg hung";
    if (!status) ffmpeg->stop();
}

TEST(SettingsE2e, ForwardingTargetThroughTheApiRestartAndNoKeyInClear) {
    if (!NginxRtmp::available() || find_program("ffmpeg").empty()) GTEST_SKIP() << "nginx-rtmp or ffmpeg missing";
    // Another run on this machine may hold the fixed ports for a while.
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (!(tcp_port_closed(kWebPort) && tcp_port_closed(kIngestPort)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(tcp_port_closed(kWebPort) && tcp_port_closed(kIngestPort)) << "ports 3000/1935 are taken";
    SettingsFolder folder;
    TempDir work;
    NginxRtmp nginx;
    const std::string custom_key = "e2eCustomKEY7f3a9";
    const std::string publish_key = "e2ePublishKEY5c1d8";
    std::string logs;

    {
        Server server(folder, work.path() / "run1");
        // Custom mode: the relay publishes to nginx's recording app with the custom key.
        json reply = post("/api/forward_target",
                          {{"use_custom_rtmp", true}, {"custom_server", nginx.url("live")}, {"custom_stream_key", custom_key}});
        EXPECT_EQ(reply, (json{{"success", true}, {"use_custom_rtmp", true}, {"forward_server", nginx.url("live")},
                               {"has_stream_key", true}}));
        publish(publish_key);
        ASSERT_TRUE(nginx.wait_for_recording(custom_key, 20s)) << nginx.error_log();
        ProbeResult recording = ffprobe(nginx.recording_path(custom_key));
        ASSERT_NE(recording.first("video"), nullptr);
        EXPECT_EQ(recording.first("video")->width, 640);
        EXPECT_GT(recording.packets_of("video").size(), 60u);

        // Twitch direct mode, its ingest pointed at nginx's relaying app: the
        // relay publishes with the key that the broadcaster used.
        post("/api/forward_target", {{"use_custom_rtmp", false}});
        const std::string ingest = "127.0.0.1:" + std::to_string(nginx.port());
        reply = post("/api/twitch_server", {{"server", ingest}});
        EXPECT_EQ(reply["effective_server"], nginx.url("app"));
        auto relayed = watch(nginx, "app", publish_key, work.path() / "direct.flv", [&] { publish(publish_key); });
        ASSERT_TRUE(relayed.has_value()) << nginx.error_log();
        ASSERT_NE(relayed->first("video"), nullptr);
        EXPECT_GT(relayed->packets_of("video").size(), 30u);
        server.stop();
        logs += server.log();
    }
    {
        // A restart keeps everything but the broadcaster's key.
        Server server(folder, work.path() / "run2");
        EXPECT_EQ(get("/api/forward_target"),
                  (json{{"use_custom_rtmp", false}, {"twitch_server", "127.0.0.1:" + std::to_string(nginx.port())},
                        {"custom_server", ""}, {"custom_stream_key_masked", "***f3a9"}, {"has_custom_stream_key", true}}));
        EXPECT_EQ(get("/api/stream_key"), (json{{"stream_key_masked", "****"}, {"has_key", false}}));
        // Custom mode again with the stored key alone: it is still the right key.
        post("/api/forward_target", {{"use_custom_rtmp", true}, {"custom_server", nginx.url("live")}});
        fs::remove(nginx.recording_path(custom_key));
        publish(publish_key);
        EXPECT_TRUE(nginx.wait_for_recording(custom_key, 20s)) << nginx.error_log();
        server.stop();
        logs += server.log();
    }

    const std::string file = folder.read();
    EXPECT_NE(file.find("\"custom_stream_key\": \"tarvolin-protected:"), std::string::npos) << file;
    EXPECT_FALSE(logs.empty());
    for (const auto& key : {custom_key, publish_key}) {
        EXPECT_EQ(file.find(key), std::string::npos) << "settings file shows " << key;
        EXPECT_EQ(logs.find(key), std::string::npos) << "log shows " << key;
    }
}

}  // namespace
}  // namespace tarvolin::testing
