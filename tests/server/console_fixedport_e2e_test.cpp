// tarvolin-server as a process on its fixed ports 3000 and 1935: the banner,
// the status route, a real ffmpeg publish forwarded to nginx-rtmp on
// loopback, a delay change while publishing, Ctrl+C, and a taken HTTP port.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ffmpeg.hpp"
#include "support/http_client.hpp"
#include "support/nginx_rtmp.hpp"
#include "support/process.hpp"

namespace tarvolin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The banner text and the curl address spell these ports out as literals, so a change here has to
// be made there too.
constexpr unsigned short kWebPort = 3000;
constexpr unsigned short kRtmpPort = 1935;

// The box characters take several bytes in UTF-8, so the fill constructor of std::string, which
// repeats a single char, cannot draw them.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The ten banner lines, each 64 columns wide between its bars.
std::string expected_banner() {
    // The empty first entry makes the output begin with a newline. Inside the bars each line fills
    // 62 columns: the title line is 20 spaces, 15 letters and 27 spaces.
    const std::string lines[] = {
        "",
        "╔" + repeat("═", 62) + "╗",
        "║" + std::string(20, ' ') + "Tarvolin Server" + std::string(27, ' ') + "║",
        "╠" + repeat("═", 62) + "╣",
        "║  HTTP Server:  http://127.0.0.1:3000                         ║",
        "║  RTMP Server:  rtmp://127.0.0.1:1935/live                    ║",
        "║" + std::string(62, ' ') + "║",
        "║  Open http://127.0.0.1:3000 in your browser                  ║",
        "║  Configure OBS to stream to: rtmp://127.0.0.1:1935/live      ║",
        "╚" + repeat("═", 62) + "╝",
    };
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

fs::path server_binary() { return testing::build_dir() / "server" / "tarvolin-server"; }

// Settings that point the platform ingest at a loopback target, so nothing
// of a test run ever leaves the machine.
void write_settings(const fs::path& appdata, const std::string& twitch_server) {
    // Call this before start_server, with the same directory: the server finds the file through
    // APPDATA.
    fs::create_directories(appdata / "Tarvolin");
    testing::write_file(appdata / "Tarvolin" / "tarvolin_config.json",
                        Json{{"twitch_server", twitch_server}}.dump(2));
}

std::unique_ptr<testing::ChildProcess> start_server(const fs::path& appdata) {
    testing::ChildProcess::Options options;
    // Set for the child alone; the test process keeps its own environment.
    options.env_set["APPDATA"] = appdata.string();
    return std::make_unique<testing::ChildProcess>(std::vector<std::string>{server_binary().string()}, options);
}

Json curl_status() {
    // With -f an HTTP error status makes curl exit non-zero, so it shows up in the check below.
    // Its 5 s limit ends before the 10 s given to run_program, so a hanging request is reported by
    // curl itself.
    auto result = testing::run_program({testing::find_program("curl"), "-s", "-f", "--max-time", "5",
                                        "http://127.0.0.1:3000/api/status"},
                                       10s);
    // This counts even when called from a polling loop: one failed fetch fails the test, although
    // a later poll succeeds.
    EXPECT_EQ(result.status, 0) << result.err;
    return Json::parse(result.out);
}

class ConsoleServer : public ::testing::Test {
protected:
    // A skip here keeps the test body from running, so no server is started on a machine that
    // lacks the tools or has a port in use.
    void SetUp() override {
        if (testing::find_program("curl").empty() || testing::find_program("ffmpeg").empty() ||
            !testing::NginxRtmp::available()) {
            GTEST_SKIP() << "curl, ffmpeg and nginx-rtmp are needed";
        }
        // The fixed ports are shared with whatever else runs on this machine;
        // within one test run the fixed_ports lock keeps our own tests apart.
        if (!testing::tcp_port_closed(kWebPort) || !testing::tcp_port_closed(kRtmpPort)) {
            GTEST_SKIP() << "another program listens on 127.0.0.1:3000 or :1935";
        }
    }
    // As a fixture member it is destroyed after the locals of the test body, so the directory is
    // still there while the server process is being torn down.
    testing::TempDir appdata_;
};

TEST_F(ConsoleServer, ServesPublishesAndShutsDownOnInterrupt) {
    // Declared before the server so that it is destroyed after it. Its port has to be known before
    // the settings are written.
    testing::NginxRtmp nginx;
    write_settings(appdata_.path(), "127.0.0.1:" + std::to_string(nginx.port()));
    auto server = start_server(appdata_.path());
    // Both ports have to accept connections before the banner is compared, or the output might
    // still be incomplete.
    ASSERT_TRUE(testing::wait_for_tcp(kWebPort, 10s)) << server->stderr_text();
    ASSERT_TRUE(testing::wait_for_tcp(kRtmpPort, 10s)) << server->stderr_text();
    EXPECT_EQ(server->stdout_text(), expected_banner());

    Json idle = curl_status();
    EXPECT_EQ(idle["is_running"], true);
    EXPECT_EQ(idle["is_connected"], false);
    EXPECT_EQ(idle["packets_received"], 0);
    // The setting holds just host and port; the status shows it completed with the scheme and the
    // /app path.
    EXPECT_EQ(idle["twitch_server"], "rtmp://127.0.0.1:" + std::to_string(nginx.port()) + "/app");

    testing::FfmpegPublish publish;
    publish.port = kRtmpPort;
    publish.key = "console-test";
    publish.seconds = 8.0;
    auto ffmpeg = testing::start_ffmpeg_publish(publish);

    Json live;
    ASSERT_TRUE(testing::eventually(
        [&] {
            live = curl_status();
            // The forward counter is looked up with contains first: on a non-const Json,
            // operator[] would insert a null for a missing key and get<int> would throw. The poll
            // writes into live, so the checks below see the very reply that met the condition.
            return live["is_connected"] == true && live["video_frames"].get<int>() > 30 &&
                   live.contains("forward_packets_sent") && live["forward_packets_sent"].get<int>() > 30;
        },
        8s, 100ms))
        << live.dump() << "\n" << server->stderr_text();
    EXPECT_EQ(live["mode"], "live");
    EXPECT_GT(live["audio_frames"].get<int>(), 0);
    EXPECT_GT(live["bytes_received"].get<int>(), 10000);
    EXPECT_EQ(live["active_streams"], 1);
    EXPECT_EQ(live["is_forwarding"], true);
    EXPECT_EQ(live["has_stream_key"], true);

    auto set = testing::http_post(kWebPort, "/api/set_delay", R"({"delay_ms": 1500})");
    EXPECT_EQ(set.status, 200);
    // Compared as text, so the order of the keys matters. The mode is still building_delay here,
    // and the poll below waits for it to become delayed.
    EXPECT_EQ(set.body, R"({"success":true,"delay_ms":1500,"mode":"building_delay"})");
    Json delayed;
    EXPECT_TRUE(testing::eventually(
        [&] {
            delayed = curl_status();
            return delayed["mode"] == "delayed" && delayed["current_delay_ms"] == 1500;
        },
        5s, 100ms))
        << delayed.dump();
    EXPECT_EQ(delayed["target_delay_ms"], 1500);
    // Held to 1000 and not to the full 1500, as the amount buffered varies from moment to moment.
    EXPECT_GE(delayed["buffer_duration_ms"].get<int>(), 1000);

    // Stopping the buffers and relays leaves the loop free for other requests.
    auto stopping = std::async(std::launch::async, [] { return testing::http_post(kWebPort, "/api/stop", ""); });
    // The stop request runs on its own thread so that these requests can overlap with it. Keeping
    // the slowest of the 20 shows a single stall that an average would hide.
    double slowest_ms = 0;
    for (int i = 0; i < 20; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(testing::http_get(kWebPort, "/api/status").status, 200);
        slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    }
    EXPECT_LT(slowest_ms, 500.0);
    auto stopped_reply = stopping.get();
    EXPECT_EQ(stopped_reply.body, R"({"success":true,"message":"Stream processing stopped"})");
    // Stopping ends the RTMP side only: the HTTP server still answers, and the port is polled
    // because it may close a little later than the reply.
    EXPECT_EQ(curl_status()["is_running"], false);
    EXPECT_TRUE(testing::eventually([] { return testing::tcp_port_closed(kRtmpPort); }, 2s));

    server->signal(SIGINT);
    // An empty result means the process did not exit in time.
    auto code = server->wait(10s);
    ASSERT_TRUE(code.has_value()) << "no exit after SIGINT";
    EXPECT_EQ(*code, 0);
    // The whole of stdout is compared, so a stray line printed at any point during the run fails
    // here.
    EXPECT_EQ(server->stdout_text(), expected_banner() + "\nShutting down...\n");
    const std::string log = server->stderr_text();
    const auto stopped = log.find("Tarvolin server stopped");
    // Has to be checked apart from the order below: npos is the largest value, so a missing HTTP
    // line would otherwise pass as coming last.
    EXPECT_NE(stopped, std::string::npos) << log;
    const auto http_stopped = log.find("HTTP server stopped");
    EXPECT_NE(http_stopped, std::string::npos) << log;
    EXPECT_GT(http_stopped, stopped) << "the controller stops before the HTTP server";
    EXPECT_NE(log.find("HTTP server started on http://127.0.0.1:3000"), std::string::npos);
    // Threshold DEBUG for the loggers, WARNING for the access log.
    EXPECT_NE(log.find(" - server - DEBUG - "), std::string::npos) << log;
    EXPECT_EQ(log.find(" - http.access - "), std::string::npos) << "ordinary requests left access lines";
    EXPECT_TRUE(testing::tcp_port_closed(kWebPort));
    EXPECT_TRUE(testing::tcp_port_closed(kRtmpPort));
    ffmpeg->stop();
}

TEST_F(ConsoleServer, TakenHttpPortFailsAtOnceWithoutStartingTheController) {
    // Nothing publishes in this test, so the target is never needed; it just has to be a loopback
    // address.
    write_settings(appdata_.path(), "127.0.0.1:9");
    boost::asio::io_context io;
    // This constructor opens, binds and listens at once, and the port stays taken until the test
    // ends.
    boost::asio::ip::tcp::acceptor blocker(io, {boost::asio::ip::make_address("127.0.0.1"), kWebPort});
    const auto began = std::chrono::steady_clock::now();
    auto server = start_server(appdata_.path());
    auto code = server->wait(5s);
    ASSERT_TRUE(code.has_value()) << "still running with port 3000 taken";
    // Tighter than the 5 s wait above, so an exit that comes late is told apart from no exit at
    // all.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_EQ(*code, 1);
    const std::string log = server->stderr_text();
    EXPECT_NE(log.find("Address already in use"), std::string::npos) << log;
    // Neither the start nor the stop line may appear: the HTTP port has to be claimed before the
    // controller is touched, which also leaves the RTMP port closed.
    EXPECT_EQ(log.find("Starting Tarvolin server"), std::string::npos) << log;
    EXPECT_EQ(log.find("Tarvolin server stopped"), std::string::npos) << log;
    EXPECT_TRUE(testing::tcp_port_closed(kRtmpPort));
}

TEST_F(ConsoleServer, SigtermEndsTheSameWay) {
    write_settings(appdata_.path(), "127.0.0.1:9");
    auto server = start_server(appdata_.path());
    // Signalling earlier could reach the process before its handler is installed, and the default
    // action of SIGTERM would kill it without the orderly shutdown checked below.
    ASSERT_TRUE(testing::wait_for_tcp(kWebPort, 10s)) << server->stderr_text();
    server->signal(SIGTERM);
    auto code = server->wait(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    // The same farewell as for SIGINT. Here the controller is still running when the signal comes,
    // so the shutdown itself has to free both ports.
    EXPECT_EQ(server->stdout_text(), expected_banner() + "\nShutting down...\n");
    EXPECT_TRUE(testing::tcp_port_closed(kWebPort));
    EXPECT_TRUE(testing::tcp_port_closed(kRtmpPort));
}

}  // namespace
}  // namespace tarvolin::server
